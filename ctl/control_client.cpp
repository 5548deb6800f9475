#include "ctl/control_client.h"

#include "wire/channel.h"
#include "wire/pstream.h"

int SendControl(int port, const PObject& request, PObject& reply, unsigned timeout_s,
                std::string& error) {
    Channel channel(CHANNEL_BUFFER_SIZE);
    channel.SetTimeout(timeout_s);
    if (channel.Open("127.0.0.1", port) != 0) {
        error = "cannot reach the daemon's control port 127.0.0.1:" + std::to_string(port) +
                " (is it still running? `corvanectl status` tells)";
        return -1;
    }
    PStream stream;
    // Control replies are small; refuse a peer that sends anything else.
    stream.SetBudget(200000, 8 * 1024 * 1024);
    if (stream.Send(channel, request) != 0) {
        error = "cannot send the request to the daemon";
        channel.Close();
        return -1;
    }
    reply.clear();
    const bool is_stop = request["action"].asString() == "stop";
    int rc = stream.Recv(channel, reply);
    channel.Close();
    if (is_stop) {
        // The daemon answers a stop by closing the connection once the action has run.
        reply.clear();
        return 0;
    }
    if (rc != 0) {
        error = "the daemon did not answer the request (" + std::to_string(rc) + ")";
        return -1;
    }
    return 0;
}
