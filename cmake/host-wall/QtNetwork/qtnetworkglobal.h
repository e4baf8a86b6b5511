// Found first on the host layer's include path, ahead of Qt's own: every Qt Network header
// includes this one, so a host file that includes any of them, by any spelling, stops here.
// Only the delivery layer talks to the network.
#error "The host layer must not use Qt Network: only the delivery layer talks to the network"
