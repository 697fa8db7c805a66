// Stand-in for the device identity until its package is in the tree.
#include "devinfo/devinfo.h"

namespace devinfo {
namespace {
std::string peer_id, dev_type, vendor, model;
uint64_t ram_size = 0;
}  // namespace

void Init() {}
const std::string& PeerID() { return peer_id; }
const std::string& DevType() { return dev_type; }
const std::string& Vendor() { return vendor; }
const std::string& Model() { return model; }
uint64_t RamSize() { return ram_size; }

void SetForTest(std::string p, std::string t, std::string v, std::string m, uint64_t r) {
  peer_id = std::move(p);
  dev_type = std::move(t);
  vendor = std::move(v);
  model = std::move(m);
  ram_size = r;
}

}  // namespace devinfo
