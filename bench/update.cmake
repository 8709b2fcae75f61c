# The floor for a full update: the same 227 blocks written into a partition file the way the
# partition writer does it (open, seek, one write, close and sync() per block), without the
# broker. bench/run-update.sh runs it beside a real update.
add_executable(update_baseline ${CMAKE_CURRENT_LIST_DIR}/update_baseline.cpp)
target_link_libraries(update_baseline PRIVATE fwkit::options)
