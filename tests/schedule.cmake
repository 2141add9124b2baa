# What the heavy tests need of the machine, read by ctest after the tests of a folder were
# discovered (TEST_INCLUDE_FILES). A test that starts the desktop app (a web view with its own
# processes), the background service or a real renderer takes one slot of the "heavy" resource;
# scripts/test gives that resource slots by the machine's cores, so that two cores do not run
# eight such tests at once while fifteen run as many as today. Without a resource file (a plain
# `ctest`) the slots are ignored and every test just runs.
#
# A suite that starts the app is named ...InTheApp or ...EndToEnd, or is listed here.
set(corvane_heavy_suites
    "InTheApp\\." "EndToEnd\\." "^RefreshKills\\." "^WebViewFiles\\." "^DiscoveryAtRest\\." "^HostileSsdp\\."
    "^Gmediarender" "^RealRenderersPeerTest\\." "^MixedGroupPeerTest\\." "^KeepaliveWithRealRenderer\\.")
# ctest starts the costliest first; without timings of an earlier run (a clean build) these long
# ones would start in registration order and end last, after the short ones had finished.
set(corvane_long_suites "^RefreshKills\\." "^AdvanceInTheApp\\." "^TransportInTheApp\\." "^MultizoneInTheApp\\."
    "^TransportSpineInTheApp\\." "^MixedGroupPeerTest\\.")

foreach(corvane_list integration_tests_TESTS evening_tests_TESTS peer_tests_TESTS net_tests_TESTS)
  foreach(corvane_test IN LISTS ${corvane_list})
    set(corvane_heavy FALSE)
    foreach(corvane_pattern IN LISTS corvane_heavy_suites)
      if(corvane_test MATCHES "${corvane_pattern}")
        set(corvane_heavy TRUE)
      endif()
    endforeach()
    if(corvane_heavy)
      set_tests_properties("${corvane_test}" PROPERTIES RESOURCE_GROUPS "heavy:1")
    endif()
    foreach(corvane_pattern IN LISTS corvane_long_suites)
      if(corvane_test MATCHES "${corvane_pattern}")
        set_tests_properties("${corvane_test}" PROPERTIES COST 500)
      endif()
    endforeach()
  endforeach()
  # The lists outlive their folder's file in ctest's scope: each is read once, by its own folder.
  unset(${corvane_list})
endforeach()
