#include "audio/link_watch.h"

#include <pipewire/pipewire.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = nullptr,
    .global_remove = nullptr,
};

std::uint32_t id_of(const spa_dict* props, const char* key) {
    const char* v = props == nullptr ? nullptr : spa_dict_lookup(props, key);
    if (v == nullptr || *v == '\0') return SPA_ID_INVALID;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (*end != '\0' || n >= SPA_ID_INVALID) return SPA_ID_INVALID;
    return static_cast<std::uint32_t>(n);
}

std::string text_of(const spa_dict* props, const char* key) {
    const char* v = props == nullptr ? nullptr : spa_dict_lookup(props, key);
    return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

LinkWatch::LinkWatch(const char* t, std::string w, const char* setting)
    : tag(t), wanted(std::move(w)), wanted_setting(setting), linked(SPA_ID_INVALID), last_linked(SPA_ID_INVALID) {}

LinkWatch::~LinkWatch() { stop(); }

bool LinkWatch::start(pw_core* core, pw_stream* s) {
    stop();
    stream = s;
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry == nullptr) {
        std::fprintf(stderr, "%s Cannot watch which device the stream is linked to (no registry)\n", tag);
        return false;
    }
    static pw_registry_events events = [] {
        pw_registry_events e = kRegistryEvents;
        e.global = LinkWatch::on_global;
        e.global_remove = LinkWatch::on_global_remove;
        return e;
    }();
    pw_registry_add_listener(registry, &listener, &events, this);
    return true;
}

void LinkWatch::stop() {
    if (registry == nullptr) return;
    spa_hook_remove(&listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
    stream = nullptr;
    nodes.clear();
    links.clear();
    linked = SPA_ID_INVALID;
    stand_in = SPA_ID_INVALID;
    set_linked_name({});
}

void LinkWatch::on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                          const spa_dict* props) {
    auto* self = static_cast<LinkWatch*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        self->nodes[id] = Node{text_of(props, PW_KEY_NODE_NAME), text_of(props, PW_KEY_OBJECT_SERIAL)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const std::uint32_t out = id_of(props, PW_KEY_LINK_OUTPUT_NODE);
        const std::uint32_t in = id_of(props, PW_KEY_LINK_INPUT_NODE);
        if (out == SPA_ID_INVALID || in == SPA_ID_INVALID) return;
        self->links[id] = {out, in};
    } else {
        return;
    }
    self->update();
}

void LinkWatch::on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<LinkWatch*>(data);
    if (self->nodes.erase(id) == 0 && self->links.erase(id) == 0) return;
    self->update();
}

std::string LinkWatch::linked_line(const std::string& name, const std::string& was, Wanted w) const {
    std::string line = std::string(tag) + " Linked to \"" + name + "\"";
    if (was == name) line += " again";
    else if (!was.empty()) line += " (was \"" + was + "\")";
    if (w != Wanted::Linked) {
        line += " (" + std::string(wanted_setting) + " is \"" + wanted + "\"";
        line += w == Wanted::Elsewhere ? ", which the session manager did not link)"
                                       : ", which is not there: the default source stands in)";
    }
    return line;
}

void LinkWatch::set_linked_name(const std::string& name) {
    const std::lock_guard<std::mutex> hold(name_lock);
    linked_now = name;
}

bool LinkWatch::is_wanted(std::uint32_t node) const {
    const auto n = nodes.find(node);
    return !wanted.empty() && n != nodes.end() && (n->second.name == wanted || n->second.serial == wanted);
}

void LinkWatch::drop_stand_in(std::uint32_t self_id) {
    for (const auto& [id, ends] : links) {
        if (ends.second != self_id || ends.first != stand_in) continue;
        const auto n = nodes.find(stand_in);
        std::printf("%s Removed the link from \"%s\" left beside \"%s\": the stream hears one microphone\n", tag,
                    n == nodes.end() ? "?" : n->second.name.c_str(), wanted.c_str());
        std::fflush(stdout);
        // Its removal comes back as a registry event; should the session
        // manager remove it first, the server's error for this id is harmless.
        (void)pw_registry_destroy(registry, id);
    }
    stand_in = SPA_ID_INVALID;
}

void LinkWatch::update() {
    const std::uint32_t self_id = stream == nullptr ? SPA_ID_INVALID : pw_stream_get_node_id(stream);
    if (self_id == SPA_ID_INVALID) return;
    // Linked to two nodes at once, the wanted one is the one it hears from.
    std::uint32_t now = SPA_ID_INVALID;
    for (const auto& [id, ends] : links) {
        if (ends.second == self_id && (now == SPA_ID_INVALID || is_wanted(ends.first))) now = ends.first;
    }
    if (stand_in != SPA_ID_INVALID && now != stand_in && is_wanted(now)) drop_stand_in(self_id);
    if (now == linked) return;
    if (now == SPA_ID_INVALID) {
        const bool gone = nodes.find(linked) == nodes.end();
        std::printf("%s %s \"%s\"%s\n", tag, gone ? "Lost" : "Unlinked from", last_name.c_str(),
                    gone ? ": the device went away; the stream follows it back or to another" : "");
        std::fflush(stdout);
        linked = now;
        set_linked_name({});
        return;
    }
    const auto node = nodes.find(now);
    if (node == nodes.end()) return;  // its name comes with the node's own event
    Wanted w = Wanted::Linked;
    if (!wanted.empty() && !is_wanted(now)) {
        w = Wanted::Missing;
        for (const auto& [id, n] : nodes) {
            if (is_wanted(id)) w = Wanted::Elsewhere;
        }
    }
    if (w == Wanted::Missing) stand_in = now;
    const bool moved = last_linked != SPA_ID_INVALID && now != last_linked;
    const std::string name = node->second.name.empty() ? "node " + std::to_string(now) : node->second.name;
    const std::string line = linked_line(name, last_linked == SPA_ID_INVALID ? std::string() : last_name, w);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    linked = last_linked = now;
    last_name = name;
    set_linked_name(node->second.name);
    if (moved) move_count.fetch_add(1, std::memory_order_release);
}
