# The daemon; under the name "cliclient" (a symlink next to it) the same binary is the
# command-line client of the local command interface.
add_executable(edgeseed src/main.cpp)
target_link_libraries(edgeseed PRIVATE es_base es_config es_osys es_devinfo es_stor es_logger es_gc
                      fmt::fmt Threads::Threads)
add_custom_command(TARGET edgeseed POST_BUILD
                   COMMAND ln -sf edgeseed $<TARGET_FILE_DIR:edgeseed>/cliclient
                   COMMENT "Linking cliclient to edgeseed")
