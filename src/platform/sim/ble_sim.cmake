add_library(kestro_ble_sim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ble_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ble_sim_advertisements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ble_sim_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ble_sim_gatt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ble_sim_radio.cpp)
target_include_directories(kestro_ble_sim PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestro_ble_sim PUBLIC fmt::fmt Threads::Threads)
