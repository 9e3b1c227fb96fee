# The dev preset compiles each target's files in batches (CMAKE_UNITY_BUILD): the headers
# of a batch are parsed once, which is most of a sanitized build. Files that name their
# own helpers like another file of the same target does (anonymous-namespace or static
# names) would clash in a batch, so they are compiled on their own. A file with compile
# options of its own (holo_layer_view.cpp, face_analyzer.cpp,
# dlib_face_detector.cpp) is kept out by CMake itself.
function(velta_unbatched target)
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

if(VELTA_BUILD_TESTS)
  # Its key and helpers share names with portal_server_test.cpp's.
  velta_unbatched(kit_tests tests/kit/portal/portal_discovery_test.cpp)
endif()
if(VELTA_BUILD_APP)
  velta_unbatched(velta_core
    app/portal/arrival_fx.cpp)
endif()
