# A second shared library for the cross-library delivery test.
add_library(event_bridge_test_peer SHARED ${CMAKE_CURRENT_LIST_DIR}/cross_library_peer.cpp)
target_link_libraries(event_bridge_test_peer PRIVATE splatevent)
target_link_libraries(test_core_event_bridge_cross_library_test PRIVATE event_bridge_test_peer)
