/*
 * Dispatches incoming method calls to the program's exported objects and builds the standard D-Bus
 * error replies. ExportTable maps object paths to ExportedObj values, each holding named
 * ExportedIntf method maps, and guards the path map with its own lock while each object guards its
 * interfaces with another. LookupObject returns the object exported at a path, or otherwise a new
 * object built from the nearest exported ancestor's subtree interfaces plus the table's default
 * interfaces. HandleExportedCall answers Peer calls itself, then resolves object, interface and
 * method in that order, sends the first lookup failure as an error, and otherwise sends the
 * method's reply. Conn::ExportMembers and Conn::EmitValues connect this table to the connection.
 */
#include "ostrand/export.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <typeinfo>

#include "ostrand/conn.h"
#include "ostrand/errors.h"
#include "ostrand/export_table.h"

namespace ostrand {

using zorvik::Fail;
using zorvik::Status;

namespace {

constexpr std::string_view kPeer = "org.freedesktop.DBus.Peer";
constexpr std::string_view kIntrospectable = "org.freedesktop.DBus.Introspectable";

// Reports the handler's dynamic type, demangled when possible. If demangling fails, the raw
// mangled name is used, and freeing a null result does nothing.
std::string TypeNameOfHandler(const MethodCallHandler& h) {
  const char* raw = typeid(h).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : raw;
  std::free(demangled);
  return out;
}

}  // namespace

zorvik::Error ErrMsgInvalidArg() {
  return NewError("org.freedesktop.DBus.Error.InvalidArgs", {Value("Invalid type / number of args")});
}

zorvik::Error MakeUnknownMethodError(std::string_view member) {
  return NewError("org.freedesktop.DBus.Error.UnknownMethod",
                  {Value(fmt::format("Unknown / invalid method '{}'", member))});
}

zorvik::Error MakeUnknownInterfaceError(std::string_view iface) {
  return NewError("org.freedesktop.DBus.Error.UnknownInterface",
                  {Value(fmt::format("Object does not implement the interface '{}'", iface))});
}

zorvik::Error MakeNoObjectError(const ObjectPath& path) {
  return NewError("org.freedesktop.DBus.Error.NoSuchObject",
                  {Value(fmt::format("No such object '{}'", path.String()))});
}

// ---- exported interfaces and objects ----

std::shared_ptr<Method> ExportedIntf::LookupMethod(std::string_view member) const {
  auto it = methods.find(std::string(member));
  return it == methods.end() ? nullptr : it->second;
}

std::shared_ptr<Interface> ExportedObj::LookupInterface(std::string_view name) const {
  // An empty interface name returns the object itself, whose LookupMethod searches every
  // interface.
  if (name.empty()) return std::const_pointer_cast<ExportedObj>(shared_from_this());
  zorvik::ReaderLock lock(mu_);
  auto it = interfaces_.find(name);
  return it == interfaces_.end() ? nullptr : it->second;
}

std::shared_ptr<Method> ExportedObj::LookupMethod(std::string_view member) const {
  zorvik::ReaderLock lock(mu_);
  // The first interface in the map's order that has the member wins.
  for (const auto& [name, intf] : interfaces_) {
    if (auto m = intf->LookupMethod(member)) return m;
  }
  return nullptr;
}

void ExportedObj::AddInterface(const std::string& name, std::shared_ptr<ExportedIntf> intf) {
  zorvik::WriterLock lock(mu_);
  interfaces_[name] = std::move(intf);
}

bool ExportedObj::DeleteInterface(const std::string& name) {
  zorvik::WriterLock lock(mu_);
  if (auto it = interfaces_.find(name); it != interfaces_.end()) interfaces_.erase(it);
  // Returns true when the object has no interfaces left, whether or not `name` was present. Remove
  // uses this to drop the path.
  return interfaces_.empty();
}

std::map<std::string, std::shared_ptr<ExportedIntf>> ExportedObj::SubtreeInterfaces() const {
  std::map<std::string, std::shared_ptr<ExportedIntf>> out;
  zorvik::ReaderLock lock(mu_);
  for (const auto& [name, intf] : interfaces_) {
    if (intf->include_subtree) out[name] = intf;
  }
  return out;
}

// ---- the table ----

ExportTable::ExportTable() {
  auto intro = std::make_shared<ExportedIntf>();
  intro->include_subtree = true;
  // The lambda captures `this`, so the table must outlive this method. A call without a path
  // header is introspected as "/".
  intro->methods["Introspect"] = MakeMethod([this](const Message& call) -> Reply<std::string> {
    const ObjectPath* p = call.headers.Path();
    return ReplyOf(ChildNodes(p != nullptr ? *p : ObjectPath("/")));
  });
  default_intf_[std::string(kIntrospectable)] = std::move(intro);
}

std::shared_ptr<ServerObject> ExportTable::LookupObject(const ObjectPath& path) const {
  auto sub = std::make_shared<ExportedObj>();
  {
    zorvik::ReaderLock lock(mu_);
    // An exact match is returned as registered, without the default interfaces that are added
    // below.
    if (auto it = objects_.find(path); it != objects_.end()) return it->second;
    // The nearest exported ancestor lends its subtree interfaces; the root never does, and the
    // walk stops there even when that ancestor marked none.
    std::string p = path.String();
    // For "/a/b/c" the walk checks "/a/b" and then "/a". At "/a" the cut is at 0, so it stops
    // before "/".
    for (;;) {
      size_t cut = p.rfind('/');
      if (cut == std::string::npos || cut == 0) break;
      p.resize(cut);
      if (auto it = objects_.find(ObjectPath(p)); it != objects_.end()) {
        for (auto& [name, intf] : it->second->SubtreeInterfaces()) sub->AddInterface(name, intf);
        break;
      }
    }
  }
  // A default interface is added only when the ancestor did not supply one of the same name.
  for (const auto& [name, intf] : default_intf_) {
    if (!sub->LookupInterface(name)) sub->AddInterface(name, intf);
  }
  return sub;
}

void ExportTable::Add(const ObjectPath& path, const std::string& iface, std::shared_ptr<ExportedIntf> intf) {
  zorvik::WriterLock lock(mu_);
  // operator[] inserts an empty slot for a new path, and that slot is filled with a fresh object.
  auto& obj = objects_[path];
  if (!obj) obj = std::make_shared<ExportedObj>();
  obj->AddInterface(iface, std::move(intf));
}

void ExportTable::Remove(const ObjectPath& path, const std::string& iface) {
  zorvik::WriterLock lock(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return;
  if (it->second->DeleteInterface(iface)) objects_.erase(it);
}

std::string ExportTable::ChildNodes(const ObjectPath& path) const {
  std::string prefix = path.String() == "/" ? "/" : path.String() + "/";
  std::set<std::string> children;
  {
    zorvik::ReaderLock lock(mu_);
    for (const auto& [p, obj] : objects_) {
      const std::string& s = p.String();
      if (!s.starts_with(prefix)) continue;
      // With prefix "/a/", "/a/b/c" yields "b". For "/a/x", find returns npos, so the length runs
      // past the end and substr clamps it, giving "x". The set removes duplicates and sorts the
      // names.
      std::string child = s.substr(prefix.size(), s.find('/', prefix.size()) - prefix.size());
      // "/" itself lies under the prefix "/" but is no child of it.
      if (!child.empty()) children.insert(std::move(child));
    }
  }
  std::string out = "<node>";
  for (const auto& c : children) out += "\n\t<node name=\"" + c + "\"/>";
  out += "\n</node>";
  return out;
}

// ---- dispatch ----

void HandleExportedCall(Conn& conn, const ObjectHandler& objects, const Message& call) {
  std::string member = HeaderText(call, HeaderField::kMember);
  std::string iface = HeaderText(call, HeaderField::kInterface);
  std::string sender = HeaderText(call, HeaderField::kSender);
  const ObjectPath* pp = call.headers.Path();
  // A call without a path header is looked up under a default-constructed path.
  ObjectPath path = pp != nullptr ? *pp : ObjectPath();
  uint32_t serial = call.Serial();

  // The Peer interface answers on every path, also to calls that asked for no reply.
  if (iface == kPeer) {
    if (member == "Ping") {
      conn.SendReply(sender, serial, {});
    } else if (member == "GetMachineId") {
      conn.SendReply(sender, serial, {Value(conn.ServerGuid())});
    } else {
      conn.SendError(MakeUnknownMethodError(member), sender, serial);
    }
    return;
  }
  // This table's LookupObject never returns null, so the NoSuchObject error comes only from other
  // handlers.
  auto obj = objects.LookupObject(path);
  if (!obj) return conn.SendError(MakeNoObjectError(path), sender, serial);
  auto intf = obj->LookupInterface(iface);
  if (!intf) return conn.SendError(MakeUnknownInterfaceError(iface), sender, serial);
  auto method = intf->LookupMethod(member);
  if (!method) return conn.SendError(MakeUnknownMethodError(member), sender, serial);
  // A wrong argument count or a failed store comes back as ErrMsgInvalidArg.
  auto results = method->Call(call, sender);
  // Errors are sent before the no-reply check below, so a failing call is answered even when it
  // asked for no reply.
  if (!results) return conn.SendError(results.error(), sender, serial);
  if ((call.flags & kFlagNoReplyExpected) != 0) return;

  Message reply = Message::Reply(serial);
  // The reply is addressed to the caller named in the sender header, if the call has one.
  if (const Variant* s = call.headers.Get(HeaderField::kSender))
    reply.headers.Set(HeaderField::kDestination, *s);
  reply.headers.Set(HeaderField::kSignature, MakeVariant(method->OutSignature()));
  reply.body = std::move(*results);
  auto st = conn.SendMessageAndIfClosed(reply, nullptr);
  // The connection has answered with an error in its place; say why here.
  if (!st && st.error().As<FormatError>() != nullptr) {
    std::fprintf(stderr, "dbus: replacing invalid reply to %s.%s on obj %s: %s\n", iface.c_str(),
                 member.c_str(), path.String().c_str(), st.error().Text().c_str());
  }
}

// ---- on the connection ----

MemberList Conn::TableMembers(const MethodTable& methods) {
  MemberList out;
  for (const auto& [name, e] : methods.Entries()) {
    // Only methods returning Reply<R...> are taken here.
    if (e.qualifies) out[name] = e.method;
  }
  return out;
}

Status Conn::ExportMembers(std::optional<MemberList> members, const ObjectPath& path, std::string_view iface,
                           bool subtree) {
  // Export works only when the connection's handler is an ExportTable.
  auto* table = dynamic_cast<ExportTable*>(handler_.get());
  if (table == nullptr) {
    return Fail(fmt::format("dbus: export only allowed on the default handler. Received: {}\"",
                            TypeNameOfHandler(*handler_)));
  }
  if (!path.IsValid()) return Fail(fmt::format("dbus: Invalid path name: \"{}\"", path.String()));
  // An absent member list removes the interface at that path instead of exporting it.
  if (!members) {
    table->Remove(path, std::string(iface));
    return {};
  }
  auto intf = std::make_shared<ExportedIntf>();
  intf->methods = std::move(*members);
  intf->include_subtree = subtree;
  // An interface of the same name at this path is replaced, not merged.
  table->Add(path, std::string(iface), std::move(intf));
  return {};
}

Status Conn::EmitValues(const ObjectPath& path, std::string_view name, std::vector<Value> values) {
  // "a.b.Sig" splits at the last dot into interface "a.b" and member "Sig".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return Fail("dbus: invalid method name");
  Message m = Message::Signal(path, name.substr(0, dot), name.substr(dot + 1));
  ZORVIK_TRY(m.SetBody(std::move(values)));
  bool closed = false;
  auto st = SendMessageAndIfClosed(m, [&] { closed = true; });
  // The callback marks a closed connection, which is reported as ErrClosed rather than as the send
  // status.
  if (closed) return Fail(zorvik::Error(ErrClosed));
  return st;
}

std::shared_ptr<MethodCallHandler> NewExportTable() { return std::make_shared<ExportTable>(); }

}  // namespace ostrand
