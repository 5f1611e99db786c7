
# The audio tests share the one sink and source of the private PulseAudio server: a test
# measuring what the sink plays must not hear another test's playback.
set_tests_properties(ui/voice ui/voice_e2e PROPERTIES RESOURCE_LOCK test_audio)
