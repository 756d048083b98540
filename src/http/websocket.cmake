# The WebSocket layer of tarvo_http: framing, the frame reader, the socket adapter,
# and the opening handshake on the client and the server side.
set(TARVO_HTTP_WEBSOCKET_SOURCES
  http_web_socket.cpp
  http_web_socket_connector.cpp
  receive_ring.cpp
  web_socket_adapter.cpp
  websocket_frame.cpp
  websocket_handshake.cpp
  websocket_server_upgrade.cpp)
set(TARVO_HTTP_WEBSOCKET_TESTS
  http_web_socket_connector_test.cpp
  http_web_socket_test.cpp
  receive_ring_test.cpp
  web_socket_adapter_test.cpp
  websocket_frame_test.cpp
  websocket_server_upgrade_test.cpp
  testing/upgrade_server.cpp)
set(TARVO_HTTP_WEBSOCKET_PEER_TESTS
  websocket_peer_test.cpp
  websocket_upgrade_peer_test.cpp
  testing/upgrade_server.cpp
  testing/websocket_test_peer.cpp)
