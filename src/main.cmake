# The daemon; under the name "cliclient" (a symlink next to it) the same binary is the
# command-line client of the local command interface.
add_executable(edgeseed src/main.cpp src/node_wiring.cpp src/peer_client_adapter.cpp)
target_include_directories(edgeseed PRIVATE src)
target_link_libraries(edgeseed PRIVATE es_base es_config es_osys es_devinfo es_stor es_logger es_gc
                      es_res es_rw es_msg es_ws es_conf es_dispatch es_rest es_natprobe es_webtorrent
                      es_webtorrent_webrtc es_svc
                      fmt::fmt Threads::Threads)
add_custom_command(TARGET edgeseed POST_BUILD
                   COMMAND ln -sf edgeseed $<TARGET_FILE_DIR:edgeseed>/cliclient
                   COMMENT "Linking cliclient to edgeseed")
