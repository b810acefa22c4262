// The bus spool: an opt-in, durable queue in front of a bus client (setting `mq.spool.enable`).
//
// Every message goes through it in order. A message is handed to the bus by one sending thread
// and leaves the spool only once the broker confirmed it (PUBACK of a QoS 1 publish, a
// publisher confirm, a delivery report). A message that is not confirmed within a short grace
// (the bus is down, slow, or gone) is written to an SQLite database in WAL mode under
// `mq.spool.path`, in batches of one transaction each, and replayed from there in order once
// the bus takes messages again; newer messages queue behind it. The caller only ever appends
// to memory, so nothing upstream waits on a dead bus. Delivery is at least once: a message
// confirmed by the broker just before a crash may be sent again after the restart.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/conn/mq/mq.h"

namespace sdk::conn::mq {

// One message as the spool keeps it.
struct Outgoing {
  std::vector<std::string> parts;
  // The RabbitMQ exchange the publisher's context named, if it named one.
  bool hasExchange = false;
  std::string exchange;
  std::string body;
};

// What a batch came to: how many messages from the front the broker confirmed and, when not
// all were, why not. `refused`: the message right after the confirmed ones can never be sent
// as it is (an invalid topic, no exchange to send it to); the others may go on a later try.
struct Confirmed {
  size_t count = 0;
  base::Error err;
  bool refused = false;
};

// A client that sends several messages in order and learns which of them the broker took.
// Used only by the spool's sending thread.
class ConfirmedPublisher {
 public:
  virtual ~ConfirmedPublisher() = default;
  virtual Confirmed PublishConfirmed(std::span<const Outgoing> batch) = 0;
};

// Puts the spool in front of `inner` (which it then owns, close function included). Opens or
// creates the database under `config.Path`; messages stored by an earlier run are replayed
// first. Settings errors name the key and the value.
base::Result<Client> NewSpooled(Client inner, const SpoolConfig& config);

}  // namespace sdk::conn::mq
