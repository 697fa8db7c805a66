// SCTP over DTLS with usrsctp on AF_CONN sockets, without usrsctp threads.
#include "platform/rtc/sctp_association.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/rtc/send_budget.h"

namespace rtc::detail {
namespace {

// Above the largest message, so one always fits; the buffer follows the path's window from the
// first acknowledgement on (FollowWindow).
constexpr int kSendBuffer = static_cast<int>(SendBudget::kMaxBytes);
constexpr int kReceiveBuffer = 256 * 1024;
constexpr uint32_t kPathMtu = 1150;  // DTLS datagrams stay below 1,200 bytes

int SctpOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto peer = LookupPeer(HandleOf(addr));
  if (SctpAssociation* sctp = peer ? peer->Sctp() : nullptr) sctp->Output(buffer, length);
  return 0;
}

// One socket option with the reason it is set; a refused option fails the association.
struct SockOpt {
  int level;
  int name;
  const void* value;
  socklen_t len;
  const char* why;
};

bool Apply(struct socket* s, const SockOpt& o) {
  return usrsctp_setsockopt(s, o.level, o.name, o.value, o.len) == 0;
}

}  // namespace

void EnsureSctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No threads of its own: its timers run on the loop (SctpClockAcquire), so every SCTP step
    // of every connection happens on the one loop thread.
    usrsctp_init_nothreads(0, SctpOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // The burst limit leaves the congestion window alone: at most 4 packets leave per sending
    // opportunity (an acknowledgement, a send), so the window opens with the acknowledgement
    // clock. usrsctp's default form instead clamps the window to what is in flight plus the burst
    // on every acknowledgement; with a burst of 1 it never opened past a few packets, 0.05 MB/s to
    // a browser 40 ms away (1.25 MB/s with this), and on loopback it cost a third of the rate
    // and twice the CPU per MiB (docs/performance.md, "Across shaped links").
    usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
    usrsctp_sysctl_set_sctp_max_burst_default(4);
    // The rest are usrsctp's defaults, set here because each was measured against the
    // alternatives on shaped links (docs/performance.md, "Across shaped links"):
    // RFC 4960's congestion control: HighSpeed TCP retransmitted 2-5 times more for the same
    // rate and was no faster under loss; H-TCP, though it grows back faster after a loss
    // (0.23-0.26 against 0.18-0.20 MB/s to one browser under 0.5 % loss at 100 ms), filled a
    // 2.5 MB/s link to 57-64 % where this fills it to 91-94 %.
    usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_RFC2581);
    // RTO minimum 1 s and initial 3 s (RFC 4960). Under 0.5 % loss at 100 ms a fast retransmit
    // often waits more than half a second for its acknowledgement, and a timeout sets the window
    // to one packet: with the 3-packet initial window kept, a 300 ms minimum fired 9-11
    // timeouts per MiB (0.14-0.17 MB/s), 500 ms 5.4 (0.17 MB/s), 1 s 1.5-2.4 (0.18-0.26 MB/s);
    // 3 s fired fewer but each stalled longer (0.17 MB/s). A 200 ms minimum with a 10-packet
    // initial window retransmitted 9 times more for a lower rate.
    usrsctp_sysctl_set_sctp_rto_min_default(1000);
    usrsctp_sysctl_set_sctp_rto_initial_default(3000);
    usrsctp_sysctl_set_sctp_rto_max_default(60000);
    // After a fast retransmit at most 4 packets leave per acknowledgement, and the last chunk
    // of what is queued asks for an immediate SACK. Under 0.5 % loss at 100 ms, bursts of 1 or
    // 16 packets, or no burst limit at all, left the timeouts that follow a fast retransmit as
    // they were (9-13 in 30 s against 9) and the rate within a run's spread (0.21-0.22 against
    // 0.20 MB/s); without the immediate SACK, 0.18-0.26 against 0.18-0.19 MB/s over four 40 s
    // runs each, also within the spread. Non-renegable SACKs and concurrent multipath transfer
    // stay off: browsers speak neither on a data channel.
    usrsctp_sysctl_set_sctp_fr_max_burst_default(4);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    usrsctp_sysctl_set_sctp_nrsack_enable(0);
    usrsctp_sysctl_set_sctp_cmt_on_off(0);
    // Delayed SACK (200 ms, every second packet): what we receive is small (requests), and a
    // browser's data acknowledges ours; acknowledging every packet only adds datagrams.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(200);
    usrsctp_sysctl_set_sctp_sack_freq_default(2);
    usrsctp_sysctl_set_sctp_sendspace(kSendBuffer);
    usrsctp_sysctl_set_sctp_recvspace(kReceiveBuffer);
  });
}

// ---- reading ----

void SctpMessageReader::Read(const uint8_t* data, size_t len, const sctp_rcvinfo& info, int flags) {
  if (flags & MSG_NOTIFICATION) {
    Notification(data, len);
    return;
  }
  uint16_t sid = info.rcv_sid;
  auto& part = partial_[sid];
  // A message beyond the size we advertise is dropped whole instead of buffered. Its marker, a
  // buffer one byte past the limit, is written once: every further piece then costs nothing.
  if (part.size() > maxMessageSize_) {
    // already marked
  } else if (part.size() + len <= maxMessageSize_) {
    part.insert(part.end(), data, data + len);
    bytesBuffered_ += len;
  } else {
    part.assign(maxMessageSize_ + 1, 0);
    bytesBuffered_ += maxMessageSize_ + 1;
  }
  if (!(flags & MSG_EOR)) return;
  std::vector<uint8_t> msg;
  msg.swap(part);
  partial_.erase(sid);
  if (msg.size() > maxMessageSize_) return;
  events_.message(sid, ntohl(info.rcv_ppid), std::move(msg));
}

void SctpMessageReader::Notification(const uint8_t* data, size_t len) {
  if (len < sizeof(sctp_notification::sn_header)) return;
  const auto* n = reinterpret_cast<const sctp_notification*>(data);
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (len < sizeof(sctp_assoc_change)) break;
      if (n->sn_assoc_change.sac_state == SCTP_COMM_UP)
        events_.up();
      else if (n->sn_assoc_change.sac_state == SCTP_COMM_LOST ||
               n->sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
               n->sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC)
        events_.down();
      break;
    case SCTP_SHUTDOWN_EVENT: events_.down(); break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = n->sn_strreset_event;
      // Both lengths are the sender's word; the shorter one bounds the stream list we may read.
      size_t total = std::min<size_t>(len, ev.strreset_length);
      if (total < sizeof(sctp_stream_reset_event)) break;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      size_t count = (total - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      std::vector<uint16_t> sids(count);
      if (count) memcpy(sids.data(), data + sizeof(sctp_stream_reset_event), count * 2);
      bool incoming = ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN;
      if (incoming)
        for (uint16_t sid : sids) partial_.erase(sid);
      events_.reset(sids, incoming, ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN);
      break;
    }
    default: break;
  }
}

// ---- the association ----

std::unique_ptr<SctpAssociation> SctpAssociation::Start(uintptr_t handle, size_t maxMessageSize,
                                                        SctpEvents events, Callbacks callbacks) {
  EnsureSctp();
  std::unique_ptr<SctpAssociation> assoc(
      new SctpAssociation(handle, maxMessageSize, std::move(events), std::move(callbacks)));
  usrsctp_register_address(HandlePointer(handle));
  SctpClockAcquire();
  // No receive callback: data stays in the socket until we read it, so a reader that falls
  // behind closes the SCTP receive window instead of growing our queues.
  assoc->sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!assoc->sock_ || !assoc->Configure()) return nullptr;
  return assoc;
}

void SctpAssociation::Close() {
  if (closed_) return;
  closed_ = true;
  ProcessSendBudget().Release(handle_);
  if (sock_) usrsctp_close(std::exchange(sock_, nullptr));
  usrsctp_deregister_address(HandlePointer(handle_));
  SctpClockRelease();
}

namespace {

void Upcall(struct socket*, void* handle, int) {
  auto peer = LookupPeer(HandleOf(handle));
  if (SctpAssociation* sctp = peer ? peer->Sctp() : nullptr) sctp->News();
}

}  // namespace

bool SctpAssociation::Configure() {
  struct socket* s = sock_;
  usrsctp_set_non_blocking(s, 1);
  usrsctp_set_upcall(s, Upcall, HandlePointer(handle_));
  const linger abortOnClose{1, 0};
  const int sendBuffer = kSendBuffer;
  const int receiveBuffer = kReceiveBuffer;
  sctp_assoc_value resets{};
  resets.assoc_id = SCTP_ALL_ASSOC;
  resets.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  const int on = 1;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  const SockOpt options[] = {
      {SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof abortOnClose,
       "close sends ABORT: a closed connection frees its association at once"},
      {SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer,
       "room for the largest message plus what is in flight"},
      {SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer,
       "the receive window a reader that falls behind closes"},
      {IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &resets, sizeof resets,
       "channels close by resetting their streams (RFC 8831 section 6.7); Firefox also asks "
       "to add streams"},
      {IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on,
       "small messages (DCEP, requests) leave at once instead of waiting to be bundled"},
      {IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on,
       "the stream id and PPID of each message say its channel and kind (RFC 8831 section 6.6)"},
      {IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "the streams this association offers"},
  };
  for (const auto& o : options)
    if (!Apply(s, o)) return false;
  sendBuffer_ = kSendBuffer;
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT,
                        SCTP_SEND_FAILED_EVENT, SCTP_REMOTE_ERROR, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    if (!Apply(s, {IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev,
                   "the association's coming up, end and stream resets are told"}))
      return false;
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = HandlePointer(handle_);
  return usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool SctpAssociation::Connect(uint16_t remotePort) {
  struct socket* s = sock_;
  if (!s) return false;
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_addr = HandlePointer(handle_);
  remote.sconn_port = htons(remotePort);
  // Both sides connect; the INIT collision resolves into one association (RFC 8841 section 9.3).
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return false;
  sctp_paddrparams pp{};
  memcpy(&pp.spp_address, &remote, sizeof remote);
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kPathMtu;
  return Apply(s, {IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp,
                   "a fixed path MTU: DTLS datagrams of 1,150 bytes of SCTP stay under 1,200 "
                   "and Chromium fails the connection on datagrams above 2,048"});
}

void SctpAssociation::Input(std::span<const uint8_t> packet) {
  if (!sock_) return;
  usrsctp_conninput(HandlePointer(handle_), packet.data(), packet.size(), 0);
}

namespace {

// One receive buffer for every association: reads happen on the loop thread only, and each read
// is copied out (into the message being assembled) before the next. One per association cost
// 64 KiB of resident memory per open connection.
std::span<uint8_t> ReceiveBuffer() {
  static auto* buffer = new std::array<uint8_t, 64 * 1024>;
  return *buffer;
}

}  // namespace

void SctpAssociation::Drain() {
  const std::span<uint8_t> recvBuf = ReceiveBuffer();
  while (sock_ && !callbacks_.paused()) {
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    int flags = 0;
    ssize_t n =
        usrsctp_recvv(sock_, recvBuf.data(), recvBuf.size(), reinterpret_cast<sockaddr*>(&from),
                      &fromLen, &info, &infoLen, &infoType, &flags);
    if (n <= 0) return;  // nothing more for now (or the association's end, told by a notification)
    if (infoType != SCTP_RECVV_RCVINFO) info = sctp_rcvinfo{};
    reader_.Read(recvBuf.data(), static_cast<size_t>(n), info, flags);
  }
}

SendOutcome SctpAssociation::Send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> payload) {
  sctp_sndinfo info{};
  info.snd_sid = sid;
  info.snd_flags = SCTP_EOR;
  info.snd_ppid = htonl(ppid);
  if (!sock_) return SendOutcome::Failed;
  // usrsctp refuses a whole message larger than the buffer: it gets room for itself and one
  // window's worth; the next window reading shrinks the buffer again.
  if (payload.size() > sendBuffer_ / 2 &&
      !SetSendBuffer(std::max<size_t>(kSendBuffer, payload.size() * 2)))
    return SendOutcome::Failed;
  errno = 0;
  ssize_t n = usrsctp_sendv(sock_, payload.data(), payload.size(), nullptr, 0, &info, sizeof info,
                            SCTP_SENDV_SNDINFO, 0);
  if (n == static_cast<ssize_t>(payload.size())) return SendOutcome::Sent;
  int err = errno;
  // usrsctp sometimes answers 0 where it means "would block".
  if (n == 0 || (n < 0 && (err == EWOULDBLOCK || err == EAGAIN || err == ENOBUFS || err == 0)))
    return SendOutcome::WouldBlock;
  return SendOutcome::Failed;
}

SctpAssociation::Path SctpAssociation::ReadPath() const {
  Path path;
  if (!sock_) return path;
  sctp_status status{};
  socklen_t len = sizeof status;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) return path;
  path.cwndBytes = status.sstat_primary.spinfo_cwnd;
  path.srttMs = status.sstat_primary.spinfo_srtt;
  path.unackedChunks = status.sstat_unackdata;
  return path;
}

bool SctpAssociation::SetSendBuffer(size_t bytes) {
  if (!sock_ || bytes == sendBuffer_) return true;
  const int value = static_cast<int>(bytes);
  if (usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) != 0) return false;
  sendBuffer_ = bytes;
  return true;
}

void SctpAssociation::FollowWindow(uint32_t cwndBytes) {
  if (!sock_ || cwndBytes == 0) return;
  (void)SetSendBuffer(ProcessSendBudget().Grant(handle_, cwndBytes));
}

void SctpAssociation::ResetStream(uint16_t sid) {
  if (!sock_) return;
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = sid;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs,
                     static_cast<socklen_t>(buf.size()));
}

}  // namespace rtc::detail
