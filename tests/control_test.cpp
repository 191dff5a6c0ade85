// The control socket through a real socket, as servoctl and hostile peers
// use it: every request, refused ones, a request of 1 MiB, 100 clients at
// once and one that never reads; none of it holds up a frame.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "servo.h"
#include "support.h"

namespace {

const char *const socket_path = "servosim.sock";

// A client end, connected as servoctl connects (waiting for the server to
// take it), then non-blocking, with the reply lines it reads.
class peer {
public:
    explicit peer(const char *path = socket_path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
        connected = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~peer() { close(fd); }
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

    // Writes all of text, waiting for room; false once the server has
    // closed its end.
    bool send_all(const std::string &text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 10000) != 1)
                return false;
        }
        return true;
    }
    // The next reply line, or "" at the end or after 10 s.
    std::string line()
    {
        for (int waited = 0; waited < 10000;) {
            const std::size_t end = got.find('\n');
            if (end != std::string::npos) {
                std::string l = got.substr(0, end);
                got.erase(0, end + 1);
                return l;
            }
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                return "";
            } else {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 10);
                waited += 10;
            }
        }
        return "";
    }
    std::string ask(const std::string &request)
    {
        send_all(request + "\n");
        return line();
    }
    // The server has closed its end, seen without reading what it sent.
    bool hung_up() const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }
    // The server has closed its end: everything it sent read, then the end.
    bool closed()
    {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    bool connected = false;

private:
    int fd = -1;
    std::string got;
};

bool starts(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

class ControlSocket : public ::testing::Test {
protected:
    private_dir dir;
    sim_process sim{{"--frame-ms", "5"}};
    void SetUp() override { ASSERT_TRUE(sim.ready()) << sim.err(); }
};

TEST_F(ControlSocket, AnswersEveryRequestAndRefusesTheRestOnAUsableConnection)
{
    peer p;
    ASSERT_TRUE(p.connected);
    const struct {
        std::string request, reply;
    } cases[] = {
        {"status", "{\"daemon\":{\"program\":\"servosim\",\"frame_ms\":5,"},
        {"status nobody", "{\"error\":\"no servo named 'nobody'\"}"},
        {"reload", "{\"error\":\"this server has no configuration to reload\"}"},
        {"reload now", "{\"error\":\"reload takes nothing more: status [NAME...] or reload\"}"},
        {"", "{\"error\":\"empty request: status [NAME...] or reload\"}"},
        {"frobnicate \x1b[2J", "{\"error\":\"unknown request 'frobnicate \\u001b[2J': status [NAME...] or reload\"}"},
        {"\xff\xfe", "{\"error\":\"unknown request '\xef\xbf\xbd\xef\xbf\xbd'"},
        {std::string(1 << 20, 'x'), "{\"error\":\"request longer than 4096 bytes\"}"},
        {"status\r", "{\"daemon\":"},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(starts(p.ask(c.request), c.reply)) << c.request.substr(0, 40);
    ASSERT_EQ(run(SETSERVO_EXE, {"128"}).status, 0);
    EXPECT_TRUE(eventually([&] { return p.ask("status").find("\"width_ns\":1500000") != std::string::npos; }));
}

// 100 at once: 16 are served, the others told so and closed; the servo goes
// on meanwhile.
TEST_F(ControlSocket, ServesAFewClientsAndTellsTheRest)
{
    std::vector<std::unique_ptr<peer>> peers;
    peers.reserve(100);
    for (int i = 0; i < 100; ++i)
        peers.push_back(std::make_unique<peer>());
    t_Servo servo(0);
    while (servo.wait_done(0) == 1) {
    }
    servo.move(0, 255, 20); // 100 frames
    int served = 0, refused = 0;
    for (auto &p : peers) {
        ASSERT_TRUE(p->connected);
        const std::string reply = p->ask("status");
        served += starts(reply, "{\"daemon\":") ? 1 : 0;
        refused += reply == "{\"error\":\"too many clients: at most 16 at once\"}" && p->closed() ? 1 : 0;
    }
    EXPECT_EQ(served, 16);
    EXPECT_EQ(refused, 84);
    // Those served ask all at once while the frames run: every request is
    // answered, those put off to a later frame too.
    std::string many;
    for (int i = 0; i < 50; ++i)
        many += "status\n";
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(peers[static_cast<std::size_t>(i)]->send_all(many));
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 50; ++k)
            ASSERT_TRUE(starts(peers[static_cast<std::size_t>(i)]->line(), "{\"daemon\":")) << i << ": " << k;
    EXPECT_EQ(servo.wait_done(10000), 1);
    peers.clear();
    peer after;
    EXPECT_TRUE(starts(after.ask("status"), "{\"daemon\":")) << "places are given back";
}

// One that asks and asks and never reads is dropped, never waited for;
// another is answered meanwhile, and a ramp keeps its frames.
TEST_F(ControlSocket, AClientThatNeverReadsIsDropped)
{
    peer greedy, polite;
    std::string many;
    for (int i = 0; i < 4096; ++i)
        many += "status\n";
    ASSERT_TRUE(greedy.send_all(many));
    t_Servo servo(0);
    while (servo.wait_done(0) == 1) {
    }
    servo.move(0, 255, 2); // 10 frames of 5 ms
    EXPECT_TRUE(starts(polite.ask("status"), "{\"daemon\":"));
    EXPECT_EQ(servo.wait_done(5000), 1);
    EXPECT_TRUE(eventually([&] { return greedy.hung_up(); }, 10000)) << "still served";
    EXPECT_TRUE(starts(polite.ask("status"), "{\"daemon\":"));
}

using ServoctlAgainstABadServer = in_private_dir;

// A server that says what it should not: each reply refused with status 1
// and a reason, nothing of it reaching the terminal raw.
TEST_F(ServoctlAgainstABadServer, RefusesWhatIsNotAReply)
{
    const struct {
        std::string reply;
        bool endless;
        std::string err;
    } cases[] = {
        {"not json\n", false, "servoctl: the server's reply is not JSON\n"},
        {"{\"error\":\"no servo named '\\u001b[2J'\"}\n", false, "servoctl: no servo named '\\x1b[2J'\n"},
        {"{\"servos\":[{\"name\":\"a\",\"moving\":5}]}\n", false, "servoctl: the server's reply is not what it should be: "},
        {"", false, "servoctl: bad.sock: the server closed the connection\n"},
        {"", true, "servoctl: bad.sock: a reply longer than 8388608 bytes\n"},
    };
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "bad.sock");
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    for (const auto &c : cases) {
        std::thread server([&] {
            const int fd = accept(listener, nullptr, nullptr);
            char request[64];
            (void)!recv(fd, request, sizeof request, 0);
            const std::string chunk(65536, 'x');
            while (c.endless && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            (void)!send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
            close(fd);
        });
        const run_result r = run(SERVOCTL_EXE, {"--control", "bad.sock", "status"});
        server.join();
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.err << " / " << r.err;
        EXPECT_EQ(r.out, "");
    }
    close(listener);
}

} // namespace
