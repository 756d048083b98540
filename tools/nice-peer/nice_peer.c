/* An ICE agent on libnice for the peer-to-peer tests, controlled unless told.
 *   nice_peer [stun-ip stun-port] [--local ip] [--relay host stream-port ptz-port]
 *             [--controlling]
 * It gathers its candidates (through the STUN server, if given; on the one local
 * address, if given), prints
 *   creds <ufrag> <password>
 *   cand <type> <ip> <port> <priority> <foundation>      (one line each)
 *   gathered
 * then reads the controlling side's lines from standard input:
 *   creds <ufrag> <password>
 *   cand <type> <ip> <port> <priority> <foundation>
 *   go                                   (applies what came before)
 * It prints "state <name>" as its component changes and echoes every datagram it
 * receives; with --relay it instead runs SCTP over the stream and relays the
 * streams of associations on 8887 and 8886 to TCP ports of host (sctp_relay.h).
 * It ends at end of input. */
#include <agent.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sctp_relay.h"

static NiceAgent* agent;
static guint stream;
static GMainLoop* loop;
static GSList* remote;
static gchar remoteUfrag[257];
static gchar remotePassword[257];
static gboolean relaying;

static const char* typeText(NiceCandidateType type) {
    switch (type) {
        case NICE_CANDIDATE_TYPE_HOST:
            return "host";
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
            return "prflx";
        default:
            return "relay";
    }
}

static NiceCandidateType typeOf(const char* text) {
    if (strcmp(text, "srflx") == 0) {
        return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    }
    if (strcmp(text, "prflx") == 0) {
        return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    }
    if (strcmp(text, "relay") == 0) {
        return NICE_CANDIDATE_TYPE_RELAYED;
    }
    return NICE_CANDIDATE_TYPE_HOST;
}

static void onGatheringDone(NiceAgent* a, guint streamId, gpointer data) {
    gchar* ufrag = NULL;
    gchar* password = NULL;
    nice_agent_get_local_credentials(a, streamId, &ufrag, &password);
    printf("creds %s %s\n", ufrag, password);
    g_free(ufrag);
    g_free(password);
    GSList* candidates = nice_agent_get_local_candidates(a, streamId, 1);
    for (GSList* item = candidates; item != NULL; item = item->next) {
        NiceCandidate* c = item->data;
        gchar ip[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&c->addr, ip);
        if (c->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
            nice_address_ip_version(&c->addr) == 4) {
            printf("cand %s %s %u %u %s\n", typeText(c->type), ip, nice_address_get_port(&c->addr),
                   c->priority, c->foundation);
        }
    }
    g_slist_free_full(candidates, (GDestroyNotify)nice_candidate_free);
    printf("gathered\n");
    fflush(stdout);
}

static void onStateChanged(NiceAgent* a, guint streamId, guint component, guint state,
                           gpointer data) {
    printf("state %s\n", nice_component_state_to_string(state));
    fflush(stdout);
}

static void onReceive(NiceAgent* a, guint streamId, guint component, guint length, gchar* bytes,
                      gpointer data) {
    if (relaying) {
        sctp_relay_input(bytes, length);
    } else {
        nice_agent_send(a, streamId, component, length, bytes);
    }
}

static void sendToAgent(const void* data, size_t length) {
    nice_agent_send(agent, stream, 1, (guint)length, data);
}

static void applyLine(char* line) {
    char type[16];
    char ip[64];
    char foundation[64];
    unsigned port = 0;
    unsigned priority = 0;
    if (sscanf(line, "creds %256s %256s", remoteUfrag, remotePassword) == 2) {
        return;
    }
    if (sscanf(line, "cand %15s %63s %u %u %63s", type, ip, &port, &priority, foundation) == 5) {
        NiceCandidate* c = nice_candidate_new(typeOf(type));
        c->component_id = 1;
        c->stream_id = stream;
        c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        c->priority = priority;
        g_strlcpy(c->foundation, foundation, NICE_CANDIDATE_MAX_FOUNDATION);
        if (!nice_address_set_from_string(&c->addr, ip)) {
            fprintf(stderr, "bad address %s\n", ip);
            nice_candidate_free(c);
            return;
        }
        nice_address_set_port(&c->addr, port);
        remote = g_slist_append(remote, c);
        return;
    }
    if (strncmp(line, "go", 2) == 0) {
        nice_agent_set_remote_credentials(agent, stream, remoteUfrag, remotePassword);
        const int added = nice_agent_set_remote_candidates(agent, stream, 1, remote);
        printf("applied %d\n", added);
        fflush(stdout);
        g_slist_free_full(remote, (GDestroyNotify)nice_candidate_free);
        remote = NULL;
    }
}

static gboolean onInput(GIOChannel* channel, GIOCondition condition, gpointer data) {
    gchar* line = NULL;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
    if (status == G_IO_STATUS_NORMAL) {
        applyLine(line);
        g_free(line);
        return TRUE;
    }
    if (status == G_IO_STATUS_AGAIN) {
        return TRUE;
    }
    g_main_loop_quit(loop);
    return FALSE;
}

static gboolean hasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], name) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

int main(int argc, char** argv) {
    loop = g_main_loop_new(NULL, FALSE);
    /* The controlling side is for timing libnice against itself: it nominates the
     * first pair that works (aggressive nomination), libnice's quickest connect,
     * instead of waiting for every check to end. */
    const gboolean controlling = hasArgument(argc, argv, "--controlling");
    agent = controlling ? nice_agent_new_full(g_main_loop_get_context(loop),
                                              NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE)
                        : nice_agent_new(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245);
    g_object_set(agent, "controlling-mode", controlling, "ice-tcp", FALSE, "upnp", FALSE, NULL);
    int next = 1;
    if (argc >= 3 && strncmp(argv[1], "--", 2) != 0) {
        g_object_set(agent, "stun-server", argv[1], "stun-server-port", atoi(argv[2]), NULL);
        next = 3;
    }
    const char* relayHost = NULL;
    int streamPort = 0;
    int ptzPort = 0;
    for (; next < argc; ++next) {
        if (strcmp(argv[next], "--local") == 0 && next + 1 < argc) {
            NiceAddress local;
            if (!nice_address_set_from_string(&local, argv[++next]) ||
                !nice_agent_add_local_address(agent, &local)) {
                fprintf(stderr, "bad local address %s\n", argv[next]);
                return 2;
            }
        } else if (strcmp(argv[next], "--controlling") == 0) {
            /* Taken before the agent was made. */
        } else if (strcmp(argv[next], "--relay") == 0 && next + 3 < argc) {
            relayHost = argv[next + 1];
            streamPort = atoi(argv[next + 2]);
            ptzPort = atoi(argv[next + 3]);
            next += 3;
        } else {
            fprintf(stderr, "unknown argument %s\n", argv[next]);
            return 2;
        }
    }
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), NULL);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(onStateChanged), NULL);
    stream = nice_agent_add_stream(agent, 1);
    if (relayHost != NULL) {
        relaying = TRUE;
        if (sctp_relay_start(sendToAgent, relayHost, (uint16_t)streamPort, (uint16_t)ptzPort) !=
            0) {
            fprintf(stderr, "SCTP relay failed to start\n");
            return 1;
        }
    }
    nice_agent_attach_recv(agent, stream, 1, g_main_loop_get_context(loop), onReceive, NULL);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, onInput, NULL);
    if (!nice_agent_gather_candidates(agent, stream)) {
        fprintf(stderr, "gathering failed\n");
        return 1;
    }
    g_main_loop_run(loop);
    g_io_channel_unref(input);
    g_object_unref(agent);
    g_main_loop_unref(loop);
    return 0;
}
