/*
 * Fits a library socket with the retransmission, heartbeat and INIT limits declared in the header.
 * Four independent option calls each fill a zeroed struct and hand it over before the socket has
 * an association.
 */
#include "p2p/sctp/sctp_link_timing.h"

#include <usrsctp.h>

namespace quorvel {

// SCTP_FUTURE_ASSOC aims the first three options at associations the socket has yet to form, so
// calling this later leaves an existing one as it was.
void SctpLinkTiming::apply(struct socket* socket) {
    sctp_rtoinfo rto{};
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_initial = kInitialRtoMs;
    rto.srto_min = kMinRtoMs;
    rto.srto_max = kMaxRtoMs;
    usrsctp_setsockopt(socket, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto);

    // Fields left 0 keep their values (the listener's stream counts among them).
    sctp_assocparams association{};
    association.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
    association.sasoc_asocmaxrxt = kMaxRetransmissions;
    usrsctp_setsockopt(socket, IPPROTO_SCTP, SCTP_ASSOCINFO, &association, sizeof association);

    sctp_paddrparams path{};
    path.spp_assoc_id = SCTP_FUTURE_ASSOC;
    // The interval below counts only together with this flag.
    path.spp_flags = SPP_HB_ENABLE;
    path.spp_hbinterval = kHeartbeatIntervalMs;
    path.spp_pathmaxrxt = kMaxRetransmissions;
    usrsctp_setsockopt(socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof path);

    sctp_initmsg init{};
    init.sinit_max_attempts = kMaxInitAttempts;
    init.sinit_max_init_timeo = kMaxInitRtoMs;
    usrsctp_setsockopt(socket, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
}

}  // namespace quorvel
