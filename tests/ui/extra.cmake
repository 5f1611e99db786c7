
# The audio tests share the one sink and source of the private PulseAudio server: a test
# measuring what the sink plays must not hear another test's playback.
set_tests_properties(ui/voice ui/voice_e2e PROPERTIES RESOURCE_LOCK test_audio)

# ui/dialogbuttons_xcb: standard dialog buttons as a real X server draws them (the offscreen
# platform gives them no icons at all), so this one test runs under xcb on its own Xvfb.
find_program(KESTRUNE_XVFB_RUN xvfb-run)
if(KESTRUNE_XVFB_RUN)
  add_executable(tst_ui_dialogbuttons_xcb ${CMAKE_CURRENT_LIST_DIR}/xcb/dialogbuttons.cpp)
  target_link_libraries(tst_ui_dialogbuttons_xcb PRIVATE kestrune_testsupport kestrune_gui)
  target_include_directories(tst_ui_dialogbuttons_xcb PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  set_target_properties(tst_ui_dialogbuttons_xcb PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTRUNE_TEST_BIN})
  add_test(NAME ui/dialogbuttons_xcb
           COMMAND sh ${KESTRUNE_ISOLATE} ${KESTRUNE_XVFB_RUN} -a -s "-screen 0 1280x1024x24"
                   $<TARGET_FILE:tst_ui_dialogbuttons_xcb>)
  set_tests_properties(ui/dialogbuttons_xcb PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=xcb TIMEOUT 120 LABELS ui
                       SKIP_REGULAR_EXPRESSION "\nSKIP   : .*\nTotals: [0-9]+ passed, 0 failed, [0-9]+ skipped")
else()
  message(STATUS "xvfb-run not found: ui/dialogbuttons_xcb is not registered")
endif()
