# The HTTP/1.1 client: interfaces, body parsers, connections, pool and requests.
set(TARVO_HTTP_CLIENT_SOURCES
  basic_web_service_client.cpp
  body_collector.cpp
  chunked_encoding_parser.cpp
  http_client_connection.cpp
  http_connection_pool.cpp
  http_exchange.cpp
  loggable_head.cpp
  net_http_connector.cpp
  net_error.cpp
  net_http_client.cpp
  net_http_client_request.cpp
  net_http_client_response.cpp
  plain_encoding_parser.cpp
  web_response.cpp)

set(TARVO_HTTP_CLIENT_TESTS
  body_parsers_test.cpp
  client_interfaces_test.cpp
  http_client_connection_test.cpp
  http_connection_pool_test.cpp
  net_http_client_test.cpp
  net_http_connector_test.cpp)

target_sources(tarvo_http PRIVATE ${TARVO_HTTP_CLIENT_SOURCES})

tarvo_test(http_client_test
  SOURCES ${TARVO_HTTP_CLIENT_TESTS}
  DEPS tarvo_http)

tarvo_test(http_client_peer_test
  SOURCES client_peers_test.cpp
  DEPS tarvo_http
  LABELS peers)
