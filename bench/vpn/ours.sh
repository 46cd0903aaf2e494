# Our client: the stand-in gateway (tunnel endpoint on a TUN device of its own) in the gateway
# namespace; the stand-in tunnel service (TUN mode) and console_client in the client namespace.
OURS_INNER=198.19.1.1
ours_up() { echo "ours: not available yet"; OURS_CLIENT_PID=; return 0; }
ours_down() { :; }
