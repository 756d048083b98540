/*
 * Bridges SCTP associations to TCP connections with blocking threads: one listener per SCTP port,
 * one reader per accepted association, and one thread per TCP connection for the way back.
 * Datagrams enter usrsctp through sctp_relay_input, and the packets it produces leave through the
 * callback kept by sctp_relay_start. A stream's TCP connection is opened when a message arrives on
 * it, not at accept. The callback and the target host are written once, before a listener thread
 * exists, so the threads read them without a lock.
 */
#include "sctp_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usrsctp.h>

#define PAYLOAD_PROTOCOL_ID 53
#define STREAM_PORT 8887
#define PTZ_PORT 8886
#define MAX_STREAMS 256
/* The most that one read takes in either direction: 100000 bytes waiting on a TCP connection
   become at least two SCTP messages. */
#define COPY_LENGTH 65536

static SctpRelayOutput relayOutput;
static char relayHost[64];
/* The AF_CONN address of this side; only its identity matters. */
static int connToken;

struct Listener {
    uint16_t port;
    uint16_t targetPort;
};

/* Shared by the association's reading thread and its upstream threads, which keep a pointer to it
   and send on its socket, so it has to outlive them. */
struct Association {
    struct socket* sctp;
    uint16_t targetPort;
    pthread_mutex_t lock;
    int tcp[MAX_STREAMS]; /* -1 until the stream carries its first message */
};

/* Allocated by openTarget and handed to upstreamThread, which frees it. */
struct Upstream {
    struct Association* association;
    uint16_t streamId;
    int fd;
};

/* The format has to use both values, so a caller with one number passes a newline for a closing
   %c. The flush shows the line at once when output is a pipe. */
static void say(const char* format, unsigned a, unsigned b) {
    printf(format, a, b);
    fflush(stdout);
}

static int connOutput(void* address, void* buffer, size_t length, uint8_t tos, uint8_t setDf) {
    (void)address;
    (void)tos;
    (void)setDf;
    relayOutput(buffer, length);
    return 0;
}

void sctp_relay_input(const void* data, size_t length) {
    /* usrsctp finds the endpoint by this address, so it must be the one that is registered and
       bound. The 0 stands for no ECN bits. */
    usrsctp_conninput(&connToken, data, length, 0);
}

/* Loops because one call may accept only part of the data. SCTP_EOR ends a message with each call,
   and the payload identifier is converted here because usrsctp passes it on in the byte order it
   is given. */
static int sendAll(struct socket* sctp, uint16_t streamId, const char* data, size_t length) {
    struct sctp_sndinfo info;
    memset(&info, 0, sizeof info);
    info.snd_sid = streamId;
    info.snd_flags = SCTP_EOR;
    info.snd_ppid = htonl(PAYLOAD_PROTOCOL_ID);
    while (length > 0) {
        const ssize_t sent =
            usrsctp_sendv(sctp, data, length, NULL, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
        if (sent < 0) {
            return -1;
        }
        data += sent;
        length -= (size_t)sent;
    }
    return 0;
}

/* TCP to SCTP, for one stream, until the target closes. */
static void* upstreamThread(void* argument) {
    struct Upstream* up = argument;
    char* buffer = malloc(COPY_LENGTH);
    for (;;) {
        const ssize_t n = read(up->fd, buffer, COPY_LENGTH);
        /* A read of 0 means that the target closed, or that associationThread shut the socket
           down. */
        if (n <= 0 || sendAll(up->association->sctp, up->streamId, buffer, (size_t)n) != 0) {
            break;
        }
    }
    free(buffer);
    free(up);
    return NULL;
}

/* Called with the association's lock held. On failure it returns -1, which leaves the stream's
   slot empty, so the next message on that stream tries to connect again. */
static int openTarget(struct Association* association, uint16_t streamId) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(association->targetPort);
    inet_pton(AF_INET, relayHost, &target.sin_addr);
    if (fd < 0 || connect(fd, (struct sockaddr*)&target, sizeof target) != 0) {
        say("target refused stream %u (%u)\n", streamId, (unsigned)errno);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    struct Upstream* up = malloc(sizeof *up);
    up->association = association;
    up->streamId = streamId;
    up->fd = fd;
    pthread_t thread;
    pthread_create(&thread, NULL, upstreamThread, up);
    pthread_detach(thread);
    say("stream %u to port %u\n", streamId, association->targetPort);
    return fd;
}

static int writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n <= 0) {
            return -1;
        }
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

/* SCTP to TCP: every message to the connection of its stream. */
static void* associationThread(void* argument) {
    struct Association* association = argument;
    const int on = 1;
    /* Without this option messages come without receive information, and the loop below would skip
       them all. */
    usrsctp_setsockopt(association->sctp, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    char* buffer = malloc(COPY_LENGTH);
    for (;;) {
        struct sctp_rcvinfo info;
        socklen_t infoLength = sizeof info;
        unsigned int infoType = 0;
        int flags = 0;
        socklen_t fromLength = 0;
        const ssize_t n = usrsctp_recvv(association->sctp, buffer, COPY_LENGTH, NULL, &fromLength,
                                        &info, &infoLength, &infoType, &flags);
        if (n <= 0) {
            break;
        }
        /* The stream number indexes tcp[], so it is checked first: 255 is the last usable one. */
        if (infoType != SCTP_RECVV_RCVINFO || info.rcv_sid >= MAX_STREAMS) {
            say("message without a usable stream (%u, %u)\n", infoType, info.rcv_sid);
            continue;
        }
        /* Another identifier is only reported; the message is still relayed. */
        if (ntohl(info.rcv_ppid) != PAYLOAD_PROTOCOL_ID) {
            say("stream %u: payload protocol %u\n", info.rcv_sid, ntohl(info.rcv_ppid));
        }
        pthread_mutex_lock(&association->lock);
        if (association->tcp[info.rcv_sid] < 0) {
            association->tcp[info.rcv_sid] = openTarget(association, info.rcv_sid);
        }
        const int fd = association->tcp[info.rcv_sid];
        pthread_mutex_unlock(&association->lock);
        if (fd >= 0) {
            writeAll(fd, buffer, (size_t)n);
        }
    }
    say("association on port %u ended%c", association->targetPort, '\n');
    /* Shutting the sockets down wakes the upstream threads blocked in read, which then leave their
       loops. */
    for (int i = 0; i < MAX_STREAMS; ++i) {
        if (association->tcp[i] >= 0) {
            shutdown(association->tcp[i], SHUT_RDWR);
        }
    }
    free(buffer);
    return NULL;
}

static void* listenerThread(void* argument) {
    struct Listener* listener = argument;
    struct socket* sctp = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, NULL, NULL, 0, NULL);
    struct sctp_initmsg streams;
    memset(&streams, 0, sizeof streams);
    /* Set before listening, so that accepted associations are negotiated with up to 256 streams
       each way, matching tcp[]. */
    streams.sinit_num_ostreams = MAX_STREAMS;
    streams.sinit_max_instreams = MAX_STREAMS;
    usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_INITMSG, &streams, sizeof streams);
    struct sockaddr_conn local;
    memset(&local, 0, sizeof local);
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(listener->port);
    local.sconn_addr = &connToken;
    if (usrsctp_bind(sctp, (struct sockaddr*)&local, sizeof local) != 0 ||
        usrsctp_listen(sctp, 4) != 0) {
        say("cannot listen on %u (%u)\n", listener->port, (unsigned)errno);
        return NULL;
    }
    for (;;) {
        struct socket* accepted = usrsctp_accept(sctp, NULL, NULL);
        if (accepted == NULL) {
            continue;
        }
        struct Association* association = calloc(1, sizeof *association);
        association->sctp = accepted;
        association->targetPort = listener->targetPort;
        pthread_mutex_init(&association->lock, NULL);
        /* calloc left zeros, but 0 is a valid descriptor, so empty slots need -1. */
        for (int i = 0; i < MAX_STREAMS; ++i) {
            association->tcp[i] = -1;
        }
        say("association on port %u%c", listener->port, '\n');
        pthread_t thread;
        pthread_create(&thread, NULL, associationThread, association);
        pthread_detach(thread);
    }
    return NULL;
}

int sctp_relay_start(SctpRelayOutput output, const char* targetHost, uint16_t streamPort,
                     uint16_t ptzPort) {
    /* Static because the listener threads use these entries after this function has returned. */
    static struct Listener listeners[2];
    relayOutput = output;
    snprintf(relayHost, sizeof relayHost, "%s", targetHost);
    /* Port 0 turns off usrsctp's own UDP encapsulation; packets go to connOutput instead. */
    usrsctp_init(0, connOutput, NULL);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    /* The timing the engine gives its associations on a link between two hosts,
       so that loss on the path costs both directions of an echo alike. */
    usrsctp_sysctl_set_sctp_rto_initial_default(300);
    usrsctp_sysctl_set_sctp_rto_min_default(20);
    usrsctp_sysctl_set_sctp_rto_max_default(400);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(5000);
    /* With the retransmission timer capped at 400 ms, 120 unanswered retransmissions in a row last
       at most about 48 s. */
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(120);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(120);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(16);
    usrsctp_sysctl_set_sctp_init_rto_max_default(1000);
    /* Has to come before the listener threads bind to this address. */
    usrsctp_register_address(&connToken);
    listeners[0].port = STREAM_PORT;
    listeners[0].targetPort = streamPort;
    listeners[1].port = PTZ_PORT;
    listeners[1].targetPort = ptzPort;
    for (int i = 0; i < 2; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, listenerThread, &listeners[i]) != 0) {
            return -1;
        }
        pthread_detach(thread);
    }
    return 0;
}
