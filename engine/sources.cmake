# The engine's runtime: lifecycle, log, device, routes, packet layer, outbounds, router.
# Included from engine/CMakeLists.txt; platform files are picked here.
target_sources(vantrelo_engine PRIVATE
  log/logger.cc
  packet/address.cc
  packet/checksum.cc
  packet/ipv4_packet.cc
  packet/ipv6_packet.cc
  process/owner_choice.cc
  process/owner_lookup.cc
  process/process_finder.cc
  process/process_info.cc
  io/tcp_stream.cc
  outbound/direct.cc
  outbound/outbound_factory.cc
  outbound/proxy_connection.cc
  outbound/proxy_packet_conn.cc
  outbound/proxy_stream.cc
  outbound/server_dial.cc
  outbound/vless.cc
  outbound/vmess.cc
  session/dispatcher.cc
  session/relay.cc
  session/udp_flows.cc
  stack/nat_stack.cc
  stack/tcp_nat_table.cc
)
if(VANTRELO_PLATFORM STREQUAL "linux")
  target_sources(vantrelo_engine PRIVATE
    io/descriptor_limit_linux.cc
    io/keepalive_linux.cc
    netlink/netlink_linux.cc
    outbound/socket_policy_linux.cc
    process/process_table_linux.cc
    process/socket_diag_linux.cc
    route/default_interface_linux.cc
    route/route_setup_linux.cc
    tun/tun_device_linux.cc
  )
endif()
# Proxy protocol code (engine/proxy/) is a library of its own so its fuzz targets and unit tests
# build without the runtime.
target_link_libraries(vantrelo_engine PUBLIC vantrelo::asio vantrelo::engine_proxy OpenSSL::Crypto
                                             Threads::Threads)
