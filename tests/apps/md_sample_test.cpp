// md_sample run as a program against an in-process quote-front: its help,
// its argument errors, and the ways the password reaches it without the
// command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VelmorMdApi/velmor_md_version.h"
#include "quote_front.h"

// Declared so that Run can copy this test process's own environment into the child's.
extern char** environ;

namespace {

// Stays at exit_code -1 when the spawn fails or the child does not end through exit, for example
// when a signal kills it.
struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, so a missing output file reads as no output.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class MdSampleTest : public ::testing::Test {
protected:
    // The front knows one account, 1001 with password 123456, which the password cases below log
    // in with. Each test also gets a fresh temporary directory for the child's standard streams
    // and logs. An ASSERT failure here stops the test before its body runs.
    void SetUp() override {
        quotefront::FrontOptions o;
        o.accounts["1001"] = "123456";
        o.push_rate = 50;
        o.log_stream_stats = false;
        o.log_requests = false;
        m_front = std::make_unique<quotefront::QuoteFront>(o);
        std::string error;
        ASSERT_TRUE(m_front->Start(&error)) << error;
        // mkdtemp rewrites the XXXXXX in tmpl in place. m_dir ends in "/" so file names can be
        // appended directly.
        char tmpl[] = "/tmp/md_sample_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = std::string(tmpl) + "/";
    }
    void TearDown() override {
        if (m_front) m_front->Stop();
    }
    std::string Front() const { return "tcp://127.0.0.1:" + std::to_string(m_front->Port()); }

    // Runs md_sample with the given arguments, standard input from a file of
    // `input`, and `env` added to the environment; waits for its end.
    Outcome Run(std::vector<std::string> args, const std::string& input = "",
                const std::vector<std::string>& env = {}, const char* exe = MD_SAMPLE_EXE) {
        // posix_spawn takes argv[0] as the program path without searching PATH, so exe must be a
        // usable path.
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        // The argv pointers point into the strings of args, which stays alive until Run returns,
        // past the spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The caller's entries come first. Any VELMOR_PASSWORD inherited from the test runner is
        // dropped, so only a case that sets one gives the child a password through the
        // environment.
        std::vector<std::string> env_text = env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("VELMOR_PASSWORD=", 0) != 0) env_text.push_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child opens it. An empty input gives the child an immediate end of
        // file.
        std::ofstream(m_dir + "stdin") << input;
        const std::string in = m_dir + "stdin", out = m_dir + "stdout", err = m_dir + "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file actions open these paths in the child onto descriptors 0, 1 and 2. O_TRUNC
        // keeps a previous Run's output from leaking into this one.
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome r;
        // EXPECT rather than ASSERT because Run returns a value. On failure the default Outcome,
        // with exit code -1, is returned.
        EXPECT_EQ(rc, 0);
        if (rc != 0) return r;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    std::unique_ptr<quotefront::QuoteFront> m_front;
    std::string m_dir;
};

// "--password " with its trailing space and "--password -" are checked as separate texts, so the
// help must show both forms.
TEST_F(MdSampleTest, HelpListsEveryOptionAndExitsZero) {
    const Outcome r = Run({"--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* opt : {"--account", "--password ", "--password -", "--password-file",
                            "VELMOR_PASSWORD", "--kind", "--ids", "--exchange", "--option-ids",
                            "--option-exchange", "--duration", "--print", "--log-dir", "--help"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt << " missing from\n" << r.out;
    }
}

// Every tool names the one version of the project (and the library it loaded).
TEST_F(MdSampleTest, EveryToolAnswersVersion) {
    const std::string v = VELMOR_MD_API_VERSION_STRING;
    const struct {
        const char* exe;
        std::string line;
    } cases[] = {
        {MD_SAMPLE_EXE, "md_sample " + v + " (library " + v + ")\n"},
        {VELMOR_RECORD_EXE, "velmor-record " + v + " (library " + v + ")\n"},
        {QUOTE_FRONT_EXE, "quote-front " + v + "\n"},
    };
    // Each tool is spawned with its own executable path through the exe parameter of Run, with no
    // input and no added environment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        const Outcome r = Run({"--version"}, "", {}, c.exe);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.line);
    }
}

TEST_F(MdSampleTest, ArgumentErrorsNameTheirOption) {
    const std::string f = Front();
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{f, "--account"}, "md_sample: --account needs a value"},
        {{f, "--account", "1001", "--duration"}, "md_sample: --duration needs a value"},
        {{f, "--account", "1001", "--duration", "soon"}, "md_sample: --duration needs a number"},
        {{f, "--account", "1001", "--print", "2.5"}, "md_sample: --print needs a whole number"},
        {{f, "--account", "1001", "--colour", "red"}, "md_sample: unknown option --colour"},
        {{f, "--account", "1001", "--kind", "bond"}, "md_sample: --kind must be stock"},
        {{f, "--ids", "SH600000"}, "md_sample: --account is required"},
        {{"--account", "1001"}, "md_sample: the front address is required"},
        {{f, "--account", "1001", "--password-file", "/nonexistent/pw"},
         "md_sample: cannot read the password from /nonexistent/pw"},
    };
    // Every argument error must exit with 2, name its option somewhere in standard error and also
    // print the usage line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome r = Run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: md_sample"), std::string::npos) << r.err;
    }
}

TEST_F(MdSampleTest, PasswordComesFromStandardInputFileOrEnvironment) {
    // This file ends in a newline, as the standard input case's text does, and both cases expect a
    // successful login with 123456.
    std::ofstream(m_dir + "pw") << "123456\n";
    // A 0.2 duration and --print 0 keep each run short, and the log directory keeps its logs
    // inside the test's directory.
    const std::vector<std::string> base = {Front(),   "--account", "1001",      "--duration", "0.2",
                                           "--print", "0",         "--log-dir", m_dir + "log"};
    const struct {
        const char* what;
        std::vector<std::string> extra;
        std::string input;
        std::vector<std::string> env;
        int exit_code;
        const char* line;
    } cases[] = {
        {"standard input", {"--password", "-"}, "123456\n", {}, 0, "login stock ok"},
        {"file", {"--password-file", m_dir + "pw"}, "", {}, 0, "login stock ok"},
        {"environment", {}, "", {"VELMOR_PASSWORD=123456"}, 0, "login stock ok"},
        {"wrong, environment", {}, "", {"VELMOR_PASSWORD=654321"}, 1, "login failed: -21"},
        {"command line wins",
         {"--password", "123456"},
         "",
         {"VELMOR_PASSWORD=654321"},
         0,
         "login stock ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome r = Run(args, c.input, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        // The expected line is searched in standard output and standard error together, since
        // either stream may carry it.
        EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
    }
}

}  // namespace
