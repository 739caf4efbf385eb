/*
 * Reads the system's link-level interfaces and turns one chosen hardware address into text.
 * GetFirstMacAsStringEx calls GetFirstMacEx, which takes the list from CurrentList and passes it
 * to ChooseFirstMac. CurrentList asks the lister set for tests if there is one and getifaddrs
 * otherwise. A listing error travels up in the result structures and becomes an empty text at the
 * last step.
 */
#include "MyProj/PrjConf/hw_addr.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/fmt.h"

namespace prjconf {

namespace {

std::mutex g_lister_mu;              // guards g_lister
NetInterfaceLister* g_lister = nullptr;  // guarded by g_lister_mu; null: the system's

NetInterfaceList CurrentList() {
  NetInterfaceLister lister;
  {
    // Copied under the lock and called after it, so a lister may itself call
    // SetNetInterfaceListerForTest without deadlock.
    std::lock_guard<std::mutex> lock(g_lister_mu);
    if (g_lister != nullptr) lister = *g_lister;
  }
  return lister ? lister() : ListNetInterfaces();
}

bool Qualifies(const rt::Bytes& hw) {
  return hw.size() >= 6 && (hw[0] != 0 || hw[1] != 0 || hw[2] != 0);
}

}  // namespace

NetInterfaceList ListNetInterfaces() {
  NetInterfaceList out;
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    int e = errno;
    out.err = rt::Errorf("getifaddrs: %s", std::strerror(e));
    return out;
  }
  for (struct ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    struct sockaddr_ll ll;
    std::memcpy(&ll, p->ifa_addr, sizeof(ll));
    size_t len = ll.sll_halen;
    // sll_addr has 8 bytes while the stated length can be greater: a 20-byte address is cut to its
    // first 8.
    if (len > sizeof(ll.sll_addr)) len = sizeof(ll.sll_addr);
    NetInterface item;
    item.index = ll.sll_ifindex;
    item.name = p->ifa_name != nullptr ? p->ifa_name : "";
    item.hwaddr.assign(reinterpret_cast<const char*>(ll.sll_addr), len);
    out.items.push_back(std::move(item));
  }
  ::freeifaddrs(head);
  return out;
}

void SetNetInterfaceListerForTest(NetInterfaceLister lister) {
  std::lock_guard<std::mutex> lock(g_lister_mu);
  delete g_lister;
  g_lister = lister ? new NetInterfaceLister(std::move(lister)) : nullptr;
}

rt::Bytes ChooseFirstMac(const std::vector<NetInterface>& items) {
  const NetInterface* best = nullptr;
  for (const NetInterface& it : items) {
    if (!Qualifies(it.hwaddr)) continue;
    // Strictly less, so the earlier entry wins when two share an index.
    if (best == nullptr || it.index < best->index) best = &it;
  }
  return best != nullptr ? best->hwaddr : rt::Bytes();
}

MacResult GetFirstMacEx() {
  NetInterfaceList list = CurrentList();
  if (list.err) return {rt::Bytes(), list.err};
  return {ChooseFirstMac(list.items), rt::Error()};
}

std::string GetFirstMacAsStringEx() {
  MacResult r = GetFirstMacEx();
  if (r.err || r.mac.empty()) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < r.mac.size(); ++i) {
    if (i > 0) out += ':';
    // Goes through unsigned char, since a byte such as 0xC3 can be negative as a plain char and
    // would index kHex out of range.
    auto b = static_cast<unsigned char>(r.mac[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace prjconf
