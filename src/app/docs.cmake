# The documents made from the option tables (option_docs.h): the manual pages' OPTIONS and the
# README's option tables. A build-time tool, not installed.
add_library(pulsefold_option_docs STATIC option_docs.cpp)
target_link_libraries(pulsefold_option_docs PUBLIC pulsefold_cli pulsefold_sim)
add_executable(pulsefold-option-docs option_docs_main.cpp)
target_link_libraries(pulsefold-option-docs PRIVATE pulsefold_option_docs)
