// The connection's table of exported objects: objects by exact path, each with its interfaces,
// and the interfaces that every path without an object of its own offers (the default
// introspection). Every connection gets one as its call handler unless the program gives its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ostrand/conn.h"
#include "ostrand/export.h"
#include "src/base/mutex.h"

namespace ostrand {

// One exported interface: its members and whether it also serves the paths below its object.
struct ExportedIntf final : Interface {
  MemberList methods;
  bool include_subtree = false;
  std::shared_ptr<Method> LookupMethod(std::string_view member) const override;
};

// One exported path. As an Interface it finds a member in any of its interfaces (for calls
// without an interface header).
class ExportedObj final : public ServerObject,
                          public Interface,
                          public std::enable_shared_from_this<ExportedObj> {
 public:
  std::shared_ptr<Interface> LookupInterface(std::string_view name) const override;
  std::shared_ptr<Method> LookupMethod(std::string_view member) const override;
  void AddInterface(const std::string& name, std::shared_ptr<ExportedIntf> intf);
  // True when the object has no interface left.
  bool DeleteInterface(const std::string& name);
  // The interfaces with the subtree mark.
  std::map<std::string, std::shared_ptr<ExportedIntf>> SubtreeInterfaces() const;

 private:
  mutable zorvik::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<ExportedIntf>, std::less<>> interfaces_ ZORVIK_GUARDED_BY(mu_);
};

class ExportTable final : public ObjectHandler {
 public:
  ExportTable();
  // An exported object, or one made for this call of the subtree interfaces of the nearest
  // exported ancestor and the default interfaces; never null.
  std::shared_ptr<ServerObject> LookupObject(const ObjectPath& path) const override;
  void Add(const ObjectPath& path, const std::string& iface, std::shared_ptr<ExportedIntf> intf);
  void Remove(const ObjectPath& path, const std::string& iface);
  // The default introspection document of a path: its child nodes.
  std::string ChildNodes(const ObjectPath& path) const;

 private:
  mutable zorvik::SharedMutex mu_;
  std::map<ObjectPath, std::shared_ptr<ExportedObj>> objects_ ZORVIK_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ExportedIntf>> default_intf_;  // fixed after construction
};

// A new table with the default introspection: the handler every connection starts with.
std::shared_ptr<MethodCallHandler> NewExportTable();

}  // namespace ostrand
