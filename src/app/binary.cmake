# The program itself: the shell's own flows (main, config, identity, init, whoami) plus each
# subsystem's command flows when that subsystem is part of the build.
# Result lines are shared by every flow, the shell's own included.
target_sources(kv_app_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/print.cpp)

add_library(kv_app_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_init.cpp
)
target_link_libraries(kv_app_core PUBLIC kv_app_shell kv_core libp2p)

add_executable(kevantor-downloader ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/cmd_pending.cpp)
# mimalloc first, so that it replaces malloc and new for the whole process.
target_link_libraries(kevantor-downloader PRIVATE mimalloc)
foreach(flow IN ITEMS tracker:KV_HAVE_TRACKER:kv_cmd_tracker tasks:KV_HAVE_TASKS:kv_cmd_tasks
                      download:KV_HAVE_DOWNLOAD:kv_cmd_download webrtc:KV_HAVE_WEBRTC:kv_cmd_webrtc)
  string(REPLACE ":" ";" parts ${flow})
  list(GET parts 1 define)
  list(GET parts 2 target)
  if(TARGET ${target})
    target_compile_definitions(kevantor-downloader PRIVATE ${define})
    target_link_libraries(kevantor-downloader PRIVATE ${target})
  endif()
endforeach()
target_link_libraries(kevantor-downloader PRIVATE kv_app_core)
install(TARGETS kevantor-downloader RUNTIME DESTINATION bin)
