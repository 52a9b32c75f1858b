# The engine's runtime: lifecycle, log, device, routes, packet layer, outbounds, router.
# Included from engine/CMakeLists.txt; platform files are picked here.

# Pure protocol code over bytes: DNS messages, rules and cache; the sniffers. The fuzz targets
# compile these again (VANTRELO_FUZZ).
set(VANTRELO_ENGINE_PROTOCOL_SOURCES
  dns/dns_cache.cc
  dns/dns_message.cc
  dns/dns_rules.cc
  sniff/client_hello.cc
  sniff/dns_sniffer.cc
  sniff/host_name.cc
  sniff/http_sniffer.cc
  sniff/quic_initial.cc
  sniff/quic_sniffer.cc
  sniff/sniff.cc
  sniff/tls_sniffer.cc
)
target_sources(vantrelo_engine PRIVATE ${VANTRELO_ENGINE_PROTOCOL_SOURCES})
target_sources(vantrelo_engine PRIVATE
  dns/dns_client.cc
  dns/dns_host_resolver.cc
  dns/dns_outbound.cc
  dns/dns_upstream.cc
  log/logger.cc
  packet/address.cc
  packet/checksum.cc
  packet/ipv4_packet.cc
  packet/ipv6_packet.cc
  process/owner_choice.cc
  process/owner_lookup.cc
  process/process_finder.cc
  process/process_info.cc
  process/socket_table.cc
  io/tcp_stream.cc
  outbound/direct.cc
  outbound/outbound_factory.cc
  outbound/proxy_connection.cc
  outbound/proxy_packet_conn.cc
  outbound/proxy_stream.cc
  outbound/server_dial.cc
  outbound/vless.cc
  outbound/vmess.cc
  outbound/xudp_global_ids.cc
  route/capture_routes.cc
  route/default_route_choice.cc
  router/rule_router.cc
  session/dispatcher.cc
  session/relay.cc
  session/relay_thread.cc
  session/udp_flows.cc
  stack/connection_shares.cc
  stack/nat_stack.cc
  stack/tcp_nat_table.cc
)
if(VANTRELO_PLATFORM STREQUAL "linux")
  target_sources(vantrelo_engine PRIVATE
    io/datagram_batch_linux.cc
    io/descriptor_limit_linux.cc
    io/kernel_pipe_linux.cc
    io/socket_move_linux.cc
    io/thread_priority_linux.cc
    io/keepalive_linux.cc
    io/traffic_class_linux.cc
    io/readable_watch_linux.cc
    log/log_output_linux.cc
    netlink/bpf_linux.cc
    netlink/netlink_linux.cc
    outbound/socket_policy_linux.cc
    process/process_table_linux.cc
    process/socket_diag_linux.cc
    route/default_interface_linux.cc
    route/route_setup_linux.cc
    stack/kernel_translation_linux.cc
    tun/queue_steering_linux.cc
    tun/tun_device_linux.cc
  )
elseif(VANTRELO_PLATFORM STREQUAL "windows")
  target_sources(vantrelo_engine PRIVATE
    io/datagram_batch_windows.cc
    io/descriptor_limit_windows.cc
    io/kernel_pipe_windows.cc
    io/socket_move_windows.cc
    io/thread_priority_windows.cc
    io/keepalive_windows.cc
    io/traffic_class_windows.cc
    io/readable_watch_windows.cc
    log/log_output_windows.cc
    outbound/socket_policy_windows.cc
    process/process_table_windows.cc
    process/socket_diag_windows.cc
    route/default_interface_windows.cc
    route/route_setup_windows.cc
    stack/kernel_translation_windows.cc
    tun/tun_device_windows.cc
    tun/wintun_api_windows.cc
    win/wide_text_windows.cc
  )
  target_link_libraries(vantrelo_engine PUBLIC ws2_32 mswsock iphlpapi)
endif()
# Proxy protocol code (engine/proxy/) is a library of its own so its fuzz targets and unit tests
# build without the runtime.
target_link_libraries(vantrelo_engine PUBLIC vantrelo::asio vantrelo::engine_proxy OpenSSL::Crypto
                                             Threads::Threads)
if(VANTRELO_FUZZ)
  add_subdirectory(fuzz)
endif()
