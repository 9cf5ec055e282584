#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <spa/utils/hook.h>

struct pw_core;
struct pw_registry;
struct pw_stream;
struct spa_dict;

// Which node a capture stream is linked to, from the server's registry: the
// session manager links a stream where it decides (a named device that is
// not there yet gets the default one, silently), and moves it when the
// default output or input changes. Each link and each move is logged, and
// moves are counted, since another device is another echo path.
//
// Threads: start and stop on the main thread while the stream's loop thread
// is not running; the registry's events on that loop thread; moves() from
// any thread.
class LinkWatch {
public:
    // `tag` is the stream's ("[capture]"); `wanted` the device it was asked
    // for, empty when it follows the default.
    LinkWatch(const char* tag, std::string wanted, const char* wanted_setting = "AUDIO_INPUT_DEVICE");
    ~LinkWatch();
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

    // Listens on `core`'s registry for the links into `stream`'s node. False
    // (and a line on stderr) when there is no registry: the stream runs as
    // before, unwatched.
    bool start(pw_core* core, pw_stream* stream);
    // Safe in every state and repeatable; before the core goes.
    void stop();

    // The name of the node linked now, empty when none (any thread).
    [[nodiscard]] std::string linked_name() const {
        const std::lock_guard<std::mutex> hold(name_lock);
        return linked_now;
    }

    // Times the stream went from one node to another.
    [[nodiscard]] const std::atomic<std::uint32_t>& moves() const { return move_count; }

    // How the node linked stands to the device asked for.
    enum class Wanted { Linked, Missing, Elsewhere };
    // The line for a new link (exposed for the tests): `name` the node now
    // linked, `was` the one linked before (empty: none).
    [[nodiscard]] std::string linked_line(const std::string& name, const std::string& was, Wanted w) const;

private:
    static void on_global(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                          std::uint32_t version, const spa_dict* props);
    static void on_global_remove(void* data, std::uint32_t id);
    void update();
    void set_linked_name(const std::string& name);
    [[nodiscard]] bool is_wanted(std::uint32_t node) const;
    // Removes a link into the stream from the node that stood in for the
    // wanted one, once the wanted one is linked too: the session manager,
    // moving the stream back quickly, has been seen to add the new link and
    // leave the old, and the stream would then hear both microphones mixed.
    void drop_stand_in(std::uint32_t self_id);

    struct Node {
        std::string name;
        std::string serial;
    };

    const char* tag;
    std::string wanted;
    const char* wanted_setting;
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    spa_hook listener{};
    std::map<std::uint32_t, Node> nodes;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links;  // id: (output node, input node)
    std::uint32_t linked;       // the node linked now, or none
    std::uint32_t last_linked;  // the last node linked, kept over an unlink
    std::string last_name;
    std::uint32_t stand_in = SPA_ID_INVALID;  // the node linked while the wanted one was missing
    std::atomic<std::uint32_t> move_count{0};
    mutable std::mutex name_lock;  // the loop thread writes, any thread reads
    std::string linked_now;
};
