// What the data-channel layer parses of an SCTP association: DCEP open/ack messages, data
// messages of every payload type (whole or in pieces), and the association and stream-reset
// events. The input is a series of records, each one SCTP delivery:
//   kind 0/1: data (1 = more pieces follow); sid, ppid choice, 2-byte length, payload
//   kind 2:   association change; state choice
//   kind 3:   stream reset event; flags, count, stream ids
// Notifications are built in the shape usrsctp hands them over; their content (which streams,
// which flags) is what a remote peer controls.
#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/rtc/datachannel.h"
#include "platform/rtc/sctp_association.h"

namespace {

using fuzz::Input;

// The connection's events, queued by the stack and run here on the fuzzer's thread, so no input
// leaves work behind.
std::mutex eventsMu;
std::deque<std::function<void()>> events;

void PostEvent(std::function<void()> f) {
  std::lock_guard l(eventsMu);
  events.push_back(std::move(f));
}

void DrainEvents() {
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard l(eventsMu);
      if (events.empty()) return;
      f = std::move(events.front());
      events.pop_front();
    }
    f();
  }
}

constexpr uint32_t kPpids[] = {50, 51, 53, 56, 57, 0, 52, 54};
constexpr uint16_t kAssocStates[] = {SCTP_COMM_UP, SCTP_COMM_LOST, SCTP_RESTART, SCTP_SHUTDOWN_COMP,
                                     SCTP_CANT_STR_ASSOC};

void Deliver(rtc::detail::SctpMessageReader& reader, const std::vector<uint8_t>& bytes,
             sctp_rcvinfo info, int flags) {
  // usrsctp's buffers are aligned for the notification structs.
  std::vector<uint64_t> aligned((bytes.size() + 7) / 8 + 1);
  if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
  reader.Read(reinterpret_cast<const uint8_t*>(aligned.data()), bytes.size(), info, flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  // The channel table as a connection holds it, fed by the association's message reader; what
  // the table sends or resets goes nowhere.
  rtc::detail::DataChannels table(1, PostEvent, {});
  table.SetRole(rtc::detail::DtlsRole::Client);
  table.SetTransport({
      .send = [](uint16_t, uint32_t,
                 std::span<const uint8_t>) { return rtc::detail::SendOutcome::Sent; },
      .reset = [](uint16_t) {},
  });
  rtc::detail::SctpEvents events{
      .up = [&] { table.Up(); },
      .down = [&] { table.Down(); },
      .message = [&](uint16_t sid, uint32_t ppid,
                     std::vector<uint8_t> msg) { table.Message(sid, ppid, std::move(msg)); },
      .reset = [&](std::span<const uint16_t> sids, bool in,
                   bool out) { table.Reset(sids, in, out); },
  };
  rtc::detail::SctpMessageReader reader(rtc::detail::kMaxMessageSize, events);
  std::vector<std::shared_ptr<rtc::DataChannel>> opened;
  std::mutex openedMu;
  table.SetHandler([&](std::shared_ptr<rtc::DataChannel> ch) {
    std::lock_guard l(openedMu);
    (void)ch->Label();
    opened.push_back(std::move(ch));
  });

  Input in(data, size);
  for (int records = 0; !in.empty() && records < 64; ++records) {
    uint8_t kind = in.Byte() & 3;
    sctp_rcvinfo info{};
    if (kind <= 1) {
      info.rcv_sid = in.Byte();
      info.rcv_ppid = htonl(kPpids[in.Byte() & 7]);
      Deliver(reader, in.Bytes(in.U16()), info, kind == 0 ? MSG_EOR : 0);
    } else if (kind == 2) {
      std::vector<uint8_t> n(sizeof(sctp_assoc_change));
      sctp_assoc_change ac{};
      ac.sac_type = SCTP_ASSOC_CHANGE;
      ac.sac_length = sizeof ac;
      ac.sac_state = kAssocStates[in.Byte() % 5];
      std::memcpy(n.data(), &ac, sizeof ac);
      Deliver(reader, n, info, MSG_NOTIFICATION | MSG_EOR);
    } else {
      sctp_stream_reset_event ev{};
      ev.strreset_type = SCTP_STREAM_RESET_EVENT;
      ev.strreset_flags = in.Byte();
      size_t count = in.Byte() & 15;
      std::vector<uint8_t> n(sizeof ev + count * sizeof(uint16_t));
      ev.strreset_length = static_cast<uint32_t>(n.size());
      std::memcpy(n.data(), &ev, sizeof ev);
      for (size_t i = 0; i < count; ++i) {
        uint16_t sid = in.Byte();
        std::memcpy(n.data() + sizeof ev + i * sizeof sid, &sid, sizeof sid);
      }
      Deliver(reader, n, info, MSG_NOTIFICATION | MSG_EOR);
    }
  }
  DrainEvents();
  {
    std::lock_guard l(openedMu);
    for (auto& ch : opened) {
      // Whatever arrived can be read out without blocking once the channel has ended.
      (void)ch->IsOpen();
      (void)ch->StreamId();
    }
  }
  table.Flush();
  table.EndAll(false, true);
  DrainEvents();
  std::lock_guard l(openedMu);
  for (auto& ch : opened) {
    uint8_t buf[512];
    for (int i = 0; i < 8; ++i) {
      if (ch->Read(buf).err) break;
    }
  }
  opened.clear();
  return 0;
}
