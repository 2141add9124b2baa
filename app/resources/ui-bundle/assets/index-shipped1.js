// The status page shipped with the connector: what the connector itself knows, read through its
// own commands. Names come from the network and the disk, so they only ever go in as text.
const root = document.getElementById("corvane-root");
if (root) root.dataset.bundle = String(window.__CORVANE_WEB_BUNDLE_SHA__ || "");

const ipc = window.__CORVANE_IPC__;
// A library that is still opening answers with an error; it is asked again after this long.
const LIBRARY_RETRY_MS = 3000;

function show(id, text) {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}

function showList(id, items) {
  const list = document.getElementById(id);
  if (!list) return;
  list.replaceChildren(
    ...items.map((text) => {
      const item = document.createElement("li");
      item.textContent = text;
      return item;
    }),
  );
}

function plural(count, one, many) {
  return count + " " + (count === 1 ? one : many);
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return JSON.stringify(error);
}

function showPlayers(renderers) {
  const list = Array.isArray(renderers) ? renderers : [];
  const names = list.map((renderer) => String(renderer.custom_name || renderer.name || renderer.id || "unnamed player"));
  show(
    "players-summary",
    names.length === 0
      ? "No players found yet. The connector keeps looking on this network."
      : plural(names.length, "player", "players") + " found:",
  );
  showList("players-list", names);
}

async function showSources() {
  try {
    const reply = await ipc.invoke("local_library_list_sources", {});
    const sources = reply && Array.isArray(reply.sources) ? reply.sources : [];
    show(
      "library-sources",
      sources.length === 0
        ? "No music folders are set up."
        : plural(sources.length, "music folder", "music folders") + ":",
    );
    showList(
      "library-sources-list",
      sources.map((source) => String(source.path) + (source.status && source.status !== "online" ? " (" + source.status + ")" : "")),
    );
  } catch (error) {
    show("library-sources", "The library sources could not be read: " + errorText(error));
    showList("library-sources-list", []);
  }
}

let tracksRetry = null;
async function showTracks() {
  clearTimeout(tracksRetry);
  try {
    const stats = await ipc.invoke("local_library_get_stats", {});
    const tracks = stats && typeof stats.tracks === "number" ? stats.tracks : null;
    if (tracks === null) throw new Error("no track count in the answer");
    show("library-tracks", plural(tracks, "track", "tracks") + " in the catalogue.");
  } catch (error) {
    show("library-tracks", "The track count is not available yet: " + errorText(error));
    tracksRetry = setTimeout(showTracks, LIBRARY_RETRY_MS);
  }
}

async function showSignIn() {
  try {
    const held = await ipc.invoke("read_auth_json", {});
    const email = held && typeof held.email === "string" ? held.email : "";
    show("sign-in", email ? "Signed in as " + email + "." : "A sign-in is held on this computer.");
  } catch (error) {
    show("sign-in", "No sign-in is held on this computer.");
  }
}

async function showVersion() {
  try {
    const info = await ipc.invoke("get_connector_info", {});
    show("connector-version", String(info.version) + " (" + String(info.platform) + ")");
  } catch (error) {
    show("connector-version", "");
  }
}

if (!ipc || typeof ipc.invoke !== "function") {
  const unreachable = "Not available: this page cannot reach the connector.";
  show("players-summary", unreachable);
  show("library-sources", unreachable);
  show("sign-in", unreachable);
} else {
  // The list asked for at load is older than any event heard meanwhile.
  let heardRenderers = false;
  ipc.listen("renderers-updated", (event) => {
    heardRenderers = true;
    showPlayers(event.payload);
  });
  ipc.listen("local-core:catalog-changed", () => {
    showSources();
    showTracks();
  });
  ipc
    .invoke("get_renderers", {})
    .then((renderers) => {
      if (!heardRenderers) showPlayers(renderers);
    })
    .catch((error) => show("players-summary", "The player list could not be read: " + errorText(error)));
  showVersion();
  showSources();
  showTracks();
  showSignIn();
}
