# The dev preset compiles each target's files in batches (CMAKE_UNITY_BUILD): the headers
# of a batch are parsed once, which is most of a sanitized build. Files that name their
# own helpers like another file of the same target does (anonymous-namespace or static
# names) would clash in a batch, so they are compiled on their own.
function(velta_unbatched target)
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

if(VELTA_BUILD_TESTS)
  velta_unbatched(kit_tests tests/kit/models/eq_settings_test.cpp
    tests/kit/portal/portal_discovery_test.cpp)
endif()
if(VELTA_BUILD_APP)
  velta_unbatched(velta_core
    app/audio/pipewire_tap_backend.cpp
    app/hinge/holo_layer_view.cpp
    app/island/equalizer_panel.cpp
    app/island/progress_bar_view.cpp
    app/lock/locked_view.cpp
    app/platform/linux/fprintd_fingerprint_reader.cpp
    app/platform/linux/pipewire_default_output.cpp
    app/platform/linux/portal_motion_settings.cpp
    app/platform/linux/upower_power_source.cpp
    app/platform/linux/x11_active_window.cpp
    app/platform/linux/x11_desktop_window.cpp
    app/platform/linux/x11_frontmost_application.cpp
    app/portal/arrival_fx.cpp
    app/settings/forms/modules_settings.cpp
    app/shelf/shelf_view.cpp
    app/weather/weather_card.cpp
    app/weather/weather_symbol.cpp)
endif()
if(VELTA_BUILD_APP AND VELTA_BUILD_TESTS)
  velta_unbatched(app_tests
    tests/app/audio/equalizer_dsp_test.cpp
    tests/app/audio/process_tap_test.cpp
    tests/app/clipboard/clipboard_store_test.cpp
    tests/app/design/rolling_digits_test.cpp
    tests/app/music/now_playing_store_test.cpp
    tests/app/platform/xdg_autostart_login_item_test.cpp
    tests/app/settings/shortcut_recorder_view_test.cpp
    tests/app/timer/timer_view_test.cpp
    tests/app/voice_notes/voice_note_view_test.cpp)
  velta_unbatched(x11_tests
    tests/x11/island_x11_test.cpp
    tests/x11/lyrics_stage_x11_test.cpp
    tests/x11/settings_x11_test.cpp
    tests/x11/shelf_drop_x11_test.cpp)
endif()
