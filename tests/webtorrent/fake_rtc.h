/*
 * Pairs offers with answers through one map keyed by token, then hands each side its end of a
 * memory channel. NewOffer picks the token and stores the offerer's callback, NewAnswer reads the
 * token out of the offer and adds the answerer's, and SetRemoteDescription on the offerer's
 * connection calls Open to join them. The calls have to come in that order, since Open refuses a
 * token that has no answerer yet.
 */
#pragma once
// A stand-in for the WebRTC layer: an offer's "SDP" names an in-memory channel; applying the
// answer opens it on both sides, each open callback running on a task of its own as the real
// stack's do. Several clients sharing one FakeRtc can reach each other through a tracker.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mem_netconn.h"
#include "webtorrent/rtc_signaling.h"

namespace testing_peer {

class FakeRtc : public webtorrent::RtcSignaling, public std::enable_shared_from_this<FakeRtc> {
 public:
  struct Pending {
    webtorrent::ChannelOpened offerer;
    webtorrent::ChannelOpened answerer;
    bool closed = false;
  };

  class Pc : public webtorrent::SignalingPeerConnection {
   public:
    Pc(std::shared_ptr<FakeRtc> rtc, std::string token)
        : rtc_(std::move(rtc)), token_(std::move(token)) {}
    base::Error SetRemoteDescription(const webtorrent::TrackerSdp& answer) override {
      // NewAnswer echoes the offer's text, so for token "7" only type "answer" with "fake:7" gets
      // through to Open.
      if (answer.type != "answer" || answer.sdp != "fake:" + token_)
        return base::Error("answer does not fit offer");
      return rtc_->Open(token_);
    }
    void CloseDataChannel() override {}
    base::Error Close() override {
      rtc_->closes++;
      std::lock_guard l(rtc_->mu);
      // Both sides' connections carry the same token, so a close from either one makes a later
      // Open fail; a channel already open is left alone.
      rtc_->pending[token_].closed = true;
      return {};
    }

   private:
    std::shared_ptr<FakeRtc> rtc_;
    std::string token_;
  };

  base::Result<webtorrent::LocalDescription> NewOffer(const std::vector<std::string>&,
                                                      webtorrent::ChannelOpened onOpen) override {
    std::string token = std::to_string(next++);
    {
      std::lock_guard l(mu);
      pending[token].offerer = std::move(onOpen);
    }
    offers++;
    // shared_from_this needs this object to be owned by a shared_ptr already; the connection then
    // keeps it alive.
    return webtorrent::LocalDescription{std::make_shared<Pc>(shared_from_this(), token),
                                        {"offer", "fake:" + token}};
  }

  base::Result<webtorrent::LocalDescription> NewAnswer(const std::vector<std::string>&,
                                                       const webtorrent::TrackerSdp& offer,
                                                       webtorrent::ChannelOpened onOpen) override {
    if (offer.sdp.rfind("fake:", 0) != 0) return base::Error("not a fake offer");
    std::string token = offer.sdp.substr(5);
    {
      std::lock_guard l(mu);
      pending[token].answerer = std::move(onOpen);
    }
    answers++;
    return webtorrent::LocalDescription{std::make_shared<Pc>(shared_from_this(), token),
                                        {"answer", offer.sdp}};
  }

  base::Error Open(const std::string& token) {
    Pending p;
    {
      std::lock_guard l(mu);
      auto it = pending.find(token);
      if (it == pending.end() || it->second.closed || !it->second.answerer)
        return base::Error("no such connection");
      p = it->second;
    }
    auto [a, b] = MakeMemPair();
    // Detached, so Open may return before either callback has run, and the two may run in either
    // order or at once.
    std::thread([cb = p.offerer, a = a] { cb(a); }).detach();
    std::thread([cb = p.answerer, b = b] { cb(b); }).detach();
    return {};
  }

  std::mutex mu;
  std::map<std::string, Pending> pending;
  std::atomic<int> next{1}, offers{0}, answers{0}, closes{0};
};

}  // namespace testing_peer
