#include "ostrel/tree.h"

#include <map>
#include <unordered_map>

#include "common/log.h"

namespace ostrel {
namespace {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The value under `key`, null when missing.
const kivo::Value& Get(const kivo::ValueMap& row, const std::string& key) {
  static const kivo::Value kNull;
  auto it = row.find(key);
  return it == row.end() ? kNull : it->second;
}

bool IsContainer(const kivo::Value& v) {
  return v.kind() == kivo::Value::Kind::List || v.kind() == kivo::Value::Kind::Map;
}

// The trees built so far, as disjoint sets of rows (union-find with path
// halving), so that a link that would close a cycle is seen in near-constant
// time however deep the trees are.
class TreeSets {
 public:
  // Records `child` under `parent`. True when that keeps the rows a forest:
  // `child` (the top of its tree while it has no parent) and `parent` are in
  // different trees, or the same link was made before (a row listed twice).
  bool Link(const kivo::ValueMap* child, const kivo::ValueMap* parent) {
    const size_t child_id = IdOf(child);
    if (parent_of_[child_id] == parent) return true;
    const size_t c = Find(child_id);
    const size_t p = Find(IdOf(parent));
    if (c == p) return false;
    up_[c] = p;
    parent_of_[child_id] = parent;
    return true;
  }

 private:
  size_t IdOf(const kivo::ValueMap* row) {
    auto [it, added] = ids_.try_emplace(row, up_.size());
    if (added) {
      up_.push_back(it->second);
      parent_of_.push_back(nullptr);
    }
    return it->second;
  }
  size_t Find(size_t x) {
    while (up_[x] != x) {
      up_[x] = up_[up_[x]];
      x = up_[x];
    }
    return x;
  }

  std::unordered_map<const kivo::ValueMap*, size_t> ids_;
  std::vector<size_t> up_;
  std::vector<const kivo::ValueMap*> parent_of_;
};

}  // namespace

std::string Node::GetVal(const kivo::MapRef& env) const {
  const std::string val = kivo::ToText(Val);
  if (!env) return val;
  std::string out;
  for (std::string_view piece : Split(val, "${")) {
    const size_t close = piece.find('}');
    if (close == std::string_view::npos || close == 0) {
      out.append(piece);
      continue;
    }
    const std::string name(Trim(piece.substr(0, close)));
    if (auto it = env->find(name); it != env->end()) kivo::AppendText(&out, it->second);
    out.append(piece.substr(close + 1));
  }
  return out;
}

Node newNodeByString(std::string_view key, kivo::Value val) {
  Node n;
  n.Val = std::move(val);
  const std::vector<std::string_view> parts = Split(key, "#");
  n.Fun = std::string(parts[0]);
  if (parts.size() >= 2 && parts.size() <= 4) n.Param = std::string(parts[1]);
  if (parts.size() >= 3 && parts.size() <= 4) n.Id = std::string(parts[2]);
  if (parts.size() == 4) n.PId = std::string(parts[3]);
  return n;
}

std::string Join(const kivo::ValueList& values, std::string_view sep) {
  std::string out;
  out.reserve(1024);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(sep);
    out.push_back('\'');
    kivo::AppendText(&out, values[i]);
    out.push_back('\'');
  }
  return out;
}

std::vector<kivo::MapRef> ArrayToTree(std::string_view spec,
                                      const std::vector<kivo::MapRef>& rows) {
  std::vector<kivo::MapRef> roots;
  const std::vector<std::string_view> keys = Split(spec, ",");
  if (keys.size() != 3) {
    kivo::log::Info("tree设置错误,需要设置3个参数！");
    return roots;
  }
  const std::string id_key(keys[0]), parent_key(keys[1]), children_key(keys[2]);

  std::map<kivo::Value, kivo::MapRef> index;
  for (const kivo::MapRef& row : rows) {
    if (!row) continue;
    const kivo::Value& id = Get(*row, id_key);
    if (!IsContainer(id)) index[id] = row;
  }

  TreeSets trees;
  for (const kivo::MapRef& row : rows) {
    if (!row) continue;
    const kivo::Value& parent_id = Get(*row, parent_key);
    auto found = IsContainer(parent_id) ? index.end() : index.find(parent_id);
    // Linking a row under a row of its own tree (itself included) would make
    // a cycle: the row stays a root instead.
    if (found != index.end() && trees.Link(row.get(), found->second.get())) {
      kivo::ValueMap& parent = *found->second;
      auto children = parent.find(children_key);
      if (children != parent.end() && children->second.list()) {
        children->second.list()->push_back(kivo::Value(row));
      } else {
        parent[children_key] = kivo::Value(kivo::ValueList{kivo::Value(row)});
      }
      continue;
    }
    if (!row->contains(children_key)) (*row)[children_key] = kivo::Value::NewList();
    roots.push_back(row);
  }
  return roots;
}

}  // namespace ostrel
