/* SCTP over the libnice stream of nice_peer: the device's side of a peer-to-peer
 * link. usrsctp runs in AF_CONN mode with its own threads; its packets go out
 * through the agent and come back in through sctp_relay_input. Associations are
 * accepted on the listening ports; every SCTP stream of one becomes a TCP
 * connection to the relay target, and bytes are copied both ways, each message
 * sent with payload protocol identifier 53. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void (*SctpRelayOutput)(const void* data, size_t length);

/* Starts the library and listens on ports 8887 and 8886; returns 0 on success. */
int sctp_relay_start(SctpRelayOutput output, const char* targetHost, uint16_t streamPort,
                     uint16_t ptzPort);
/* One datagram received from the agent. */
void sctp_relay_input(const void* data, size_t length);
