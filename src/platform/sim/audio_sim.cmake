add_library(kestro_audio_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_sim.cpp)
target_include_directories(kestro_audio_sim PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestro_audio_sim PUBLIC Threads::Threads)
