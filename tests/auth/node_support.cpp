// The node peers (relay, remote signer) shared with the nostr tests.
#include "../nostr/node_support.cpp"
