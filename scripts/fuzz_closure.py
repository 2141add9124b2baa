#!/usr/bin/env python3
"""Writes fuzz/link_closure.txt: the library sources the fuzz targets link, found by linking each
target again with the linker's trace. A fuzz build compiles only these files. The build must
compile each source alone (CORVANE_UNITY=OFF): a batch would bring in every file beside the one
that is needed, and their needs in turn.
Usage: fuzz_closure.py BUILD_DIR SOURCE_DIR TARGET..."""
import os
import re
import subprocess
import sys

build, source, targets = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3:]
library_object = re.compile(r"^(.+)/CMakeFiles/corvane_[a-z_]+\.dir/(.+\.cpp)\.o$")

sources = set()
for target in targets:
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", f"fuzz/{target}"],
                              capture_output=True, text=True, check=True).stdout.strip().splitlines()
    link = commands[-1].removeprefix(": && ").removesuffix(" && :")
    link = link.replace(f" -o fuzz/{target} ", f" -o {os.path.join(build, 'closure-probe')} ")
    traced = subprocess.run(link + " -Wl,--trace", shell=True, cwd=build, capture_output=True, text=True)
    if traced.returncode != 0:
        sys.exit(f"fuzz_closure: linking {target} failed:\n{traced.stderr[-2000:]}")
    for line in traced.stdout.splitlines():
        if "/Unity/" in line:
            sys.exit("fuzz_closure: the build batches its sources; configure it with -DCORVANE_UNITY=OFF")
        # An object is named after its source below its target's folder.
        match = library_object.match(line.strip())
        if match:
            sources.add(os.path.join(source, match.group(1), match.group(2)))
probe = os.path.join(build, "closure-probe")
if os.path.exists(probe):
    os.remove(probe)

relative = sorted(os.path.relpath(os.path.realpath(path), source) for path in sources)
missing = [path for path in relative if not os.path.exists(os.path.join(source, path))]
if missing:
    sys.exit(f"fuzz_closure: sources not found: {missing[:5]}")
with open(os.path.join(source, "fuzz", "link_closure.txt"), "w") as out:
    out.write("# The library sources the fuzz targets link; a fuzz build compiles only these.\n")
    out.write("# Written by scripts/fuzz --update-closure; a fuzz target that fails to link with an\n")
    out.write("# undefined reference needs a file added here (run it again).\n")
    for path in relative:
        out.write(path + "\n")
print(f"fuzz_closure: {len(relative)} sources")
