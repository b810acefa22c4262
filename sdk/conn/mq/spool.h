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
#include <functional>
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
  bool has_exchange = false;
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

// Marks a bus client's failure to reach its broker (as opposed to a settings error): with the
// spool enabled the driver starts anyway and dials the bus again in the background.
const base::Error& ErrBusUnreachable();

// Puts the spool in front of `inner` (which it then owns, close function included). Opens or
// creates the database under `config.Path`; messages stored by an earlier run are replayed
// first. Settings errors name the key and the value.
base::Result<Client> NewSpooled(Client inner, const SpoolConfig& config);

// The same for a bus that could not be reached at start (`first` says why): the spool takes
// messages at once and stores them, while `dial` is tried again in the background (after 1 s,
// then twice as long each time, at most 30 s apart) until it returns a client, which then
// takes the stored messages in order. Registered callbacks hear Lost at once and Connect once
// the bus is reached; subscriptions made meanwhile are made then.
base::Result<Client> NewSpooledDialing(std::function<base::Result<Client>()> dial,
                                       base::Error first, const SpoolConfig& config);

// Checks the spool's settings; the error names the key and the value.
base::Error CheckSpoolConfig(const SpoolConfig& config);

}  // namespace sdk::conn::mq
