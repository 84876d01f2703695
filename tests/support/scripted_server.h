// The server's side of a conversation, played by a test over a socket pair.
// The test sends chosen chunks (each one read by one dispatch), checks each
// command the engine sent as it comes, and can drop the connection. A command
// that was not expected fails the test at once with the transcript so far.
#pragma once

#include <string>
#include <string_view>

struct Conversation;

struct scripted_server {
    int engine_fd = -1; // the engine's end: give it to init_state_machine_data
    int server_fd = -1; // ours
    std::string transcript;
    std::string unread;                   // what the engine sent that no expect() has taken yet
    bool handed_to_engine = false;        // the engine owns engine_fd and closes it
    Conversation* conversation = nullptr; // the conversation serve() dispatches

    scripted_server();
    ~scripted_server();
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    // Sends bytes to the engine as they stand (one chunk if at most 1500).
    void send(std::string_view bytes);
    // The next command the engine sent must be exactly `command`.
    void expect(std::string_view command);
    // Everything the engine sent since the last expect(), taken.
    std::string take_sent();
    // True when the engine sent nothing that no expect() has taken.
    bool nothing_sent();
    // Closes our end: the engine's next read finds the connection closed.
    void hang_up();
    // True while the engine's end of the connection is still open.
    bool engine_end_open() const;

  private:
    void collect();
};

// Sends one chunk and runs one dispatch of the server's conversation; returns
// its result.
int serve(scripted_server& server, std::string_view chunk);
// Sends bytes in chunks of at most `chunk` bytes, one dispatch each; stops
// early when the conversation ends. Returns the last result.
int serve_all(scripted_server& server, std::string_view bytes, std::size_t chunk = 1500);
