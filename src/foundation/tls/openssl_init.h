#pragma once

namespace quorvel {

// Constructing one runs OpenSSL's one-time initialisation, error texts included;
// safe when first constructions race.
class OpensslInit {
public:
    OpensslInit();
};

}  // namespace quorvel
