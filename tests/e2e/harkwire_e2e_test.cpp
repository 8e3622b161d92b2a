// harkwire end to end: the host loads the real plug-in, which recognizes against the fake cloud
// over real TLS on 127.0.0.1. Each test reads like a call: open a channel, send requests, expect
// these events in this order, then check what the cloud received.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "fake_cloud.h"
#include "mrcp_host.h"
#include "recog_script.h"
#include "e2e_support.h"

namespace {

using e2e::audible;
using e2e::closed_port;
using e2e::read_file;

using fakecloud::recog_script;
using fakecloud::recog_segment;
using fakecloud::ws_record;
using mrcphost::message_record;

// Polled waits in this file sleep 10 ms a try, so this bound gives them 800 tries. The pinged rows
// add the audio's own length on top, because the audio plays out in real time.
const int k_wait_ms = 8000;       // bound for anything that must happen (a connect waits at most 5 s)
// 8000 samples a second times 0.01 s gives 80 samples, and at two bytes a sample that makes 160
// bytes.
const size_t k_frame_8k = 160;    // bytes of one 10 ms frame at 8 kHz


// True for anything stat finds, a directory too. The waveform tests use it to check that a file
// was not written at all.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A 10 ms frame that is not silent: a tone with an offset, so that no frame is all zero.
std::vector<char> speech_frame(size_t index, size_t bytes)
{
    // The sample index runs on across frames (index * samples + i), so consecutive frames join
    // into one continuous tone. At 8 kHz its period of 20 samples is a 400 Hz tone.
    std::vector<char> frame(bytes);
    size_t samples = bytes / 2;
    for (size_t i = 0; i < samples; ++i) {
        // For example, frame 2 of 80 samples starts at t = 160, where frame 1 ended.
        double t = (double)(index * samples + i);
        // lround gives -4000..4000, so with the offset of 300 every value lies in -3700..4300 and
        // fits int16_t. The sine is taken only at multiples of 18 degrees, so the sum never lands
        // on 0.
        int16_t v = (int16_t)(300 + lround(4000.0 * sin(2.0 * M_PI * t / 20.0)));
        // The bytes are written low byte first by hand, so the frame is little-endian whatever the
        // host's byte order.
        frame[2 * i] = (char)(v & 0xff);
        frame[2 * i + 1] = (char)((v >> 8) & 0xff);
    }
    return frame;
}

// 'count' speech frames with a silent frame after every third; 'sent' gets the speech frames alone.
std::vector<char> speech_with_gaps(size_t count, std::string* sent, size_t frame_bytes = k_frame_8k)
{
    // With count = 30, silent frames follow frames 2, 5, ..., 29. That makes 40 frames (6400
    // bytes) to play, while 'sent' gets 30 x 160 = 4800 bytes. Tests compare 'sent' with what the
    // cloud received, so only the speech frames are expected to reach it.
    std::vector<char> pcm;
    for (size_t i = 0; i < count; ++i) {
        std::vector<char> f = speech_frame(i, frame_bytes);
        pcm.insert(pcm.end(), f.begin(), f.end());
        // 'sent' may be null when a test does not check the audio at the service.
        if (sent)
            sent->append(f.data(), f.size());
        // The gap is one frame of zero bytes, frame_bytes long, so playback timing stays in whole
        // 10 ms frames.
        if (i % 3 == 2)
            pcm.insert(pcm.end(), frame_bytes, '\0');
    }
    return pcm;
}

// The grammar always has a "service" rule referring to #speech-to-text. The "domain" rule is left
// out for an empty domain. The tests key their scripts by this domain through set_scripts, and a
// domain with no script gets the silent one. extra_rules go in just before the closing tag.
std::string grammar(const std::string& domain, bool continuous = false, const std::string& extra_rules = "")
{
    std::string g = std::string("<grammar mode=\"") + (continuous ? "continuous" : "voice") + "\">"
                    "<rule id=\"service\"><one-of><item><ruleref uri=\"#speech-to-text\"/></item></one-of></rule>";
    if (!domain.empty())
        g += "<rule id=\"domain\"><one-of><item><ruleref uri=\"#" + domain + "\"/></item></one-of></rule>";
    return g + extra_rules + "</grammar>";
}

// The user id is pasted into the JSON unescaped. The waveform tests show that it names the file
// under navi ("u1" gives u1.pcm), and that "../evil" is not used as a file name.
std::string need_qa_rule(const std::string& user_id)
{
    return "<rule id=\"need-qa\"><one-of><item>{\"regular\":{\"qa\":{\"userId\":\"" + user_id +
           "\"},\"result\":\"r1\"}}</item></one-of></rule>";
}

// Built to compare byte for byte, CRLF line ends and indentation included. <r0> carries the
// channel id, and both <meaning> and <input> carry the recognized text. The grammar attribute is
// "session:" plus the Content-Id without angle brackets, as in "session:g-alpha".
std::string expected_nlsml(const std::string& channel_id, const std::string& grammar_attr,
                           const std::string& confidence, const std::string& text)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
           "<result>\r\n"
           "    <interpretation grammar=\"" + grammar_attr + "\" confidence=\"" + confidence + "\">\r\n"
           "        <instance>\r\n"
           "            <r0>" + channel_id + "</r0>\r\n"
           "            <meaning>" + text + "</meaning>\r\n"
           "        </instance>\r\n"
           "        <input mode=\"speech\">" + text + "</input>\r\n"
           "    </interpretation>\r\n"
           "</result>\r\n";
}

// The fixed times 0..900 and the score default of 0.5 are what the continuous-mode and stop tests
// pass to the fake's result reply.
recog_segment segment(const std::string& text, double score = 0.5)
{
    recog_segment s;
    s.start_time = 0;
    s.end_time = 900;
    s.score = score;
    s.text = text;
    return s;
}

// A response gets the suffix " response" and an event keeps its bare name, so one vector shows the
// order of both kinds. For example, DEFINE-GRAMMAR's answer reads "DEFINE-GRAMMAR response" and is
// followed by "START-OF-INPUT".
std::vector<std::string> event_names(const std::vector<message_record>& messages)
{
    std::vector<std::string> names;
    for (const message_record& m : messages)
        names.push_back(m.is_event() ? m.name : m.name + " response");
    return names;
}


// Only these three settings vary between tests. write_config copies them into e2e::harkwire_conf,
// and every other value comes from the shipped sample.
struct config {
    std::string init_path;            // "" leaves init-path empty
    int save_waveform = 0;            // the sample's
    int save_navi_waveform = 0;
};

// Each test gets its own scratch tree under /tmp, a fresh fake cloud and a log capture cleared at
// the start. The plug-in is loaded only when a test calls start(). TearDown undoes all of this in
// a fixed order.
class HarkwireE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The capture keeps quiet and is cleared here, so that log checks such as contains() and
        // count() see this test's lines only; TearDown prints them when the test failed.
        mrcphost::log_capture::instance().set_quiet(true);
        mrcphost::log_capture::instance().clear();
        // mkdtemp replaces the XXXXXX in place, so the array must be writable and end in exactly
        // these six characters.
        char tmpl[] = "/tmp/harkwire_e2e_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root_ = tmpl;
        // The plug-in runs in bin, and conf takes the configuration and the token file. data is
        // the plug-in's data directory, and wave and navi are the two waveform directories that
        // write_config points at.
        for (const char* d : {"/bin", "/conf", "/data", "/wave", "/navi"})
            ASSERT_EQ(0, mkdir((root_ + d).c_str(), 0755));
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
        // Saved so that TearDown can leave the scratch tree before removing it.
        old_cwd_ = cwd;
        // The token file goes to ../conf relative to the working directory.
        ASSERT_EQ(0, chdir((root_ + "/bin").c_str()));
        // The cloud is made last, through the virtual make_cloud. Called from SetUp rather than
        // the constructor, the call reaches the override in over_round_trip, whose SetUp has by
        // then made the rig that brings lo up.
        cloud_.reset(make_cloud());
    }

    // The service the plug-in is configured for.
    virtual fakecloud::fake_cloud* make_cloud() { return new fakecloud::fake_cloud(); }

    // Reverse order of SetUp. The cloud must go before the plug-in, as the comment below says, and
    // the working directory must be restored before the tree under it is removed.
    void TearDown() override
    {
        // The cloud goes first: it ends every connection (also a handshake it holds), so that
        // unloading the plug-in finds nothing still closing.
        cloud_.reset();
        // Unloads the plug-in; after the cloud is gone its connections have already ended.
        plugin_.reset();
        // The capture stayed quiet during the test, so a failure is the only time its lines are
        // printed.
        if (HasFailure())
            fprintf(stderr, "%s\n", mrcphost::log_capture::instance().dump().c_str());
        if (chdir(old_cwd_.c_str()) != 0)
            perror("chdir");
        // Removes the whole scratch tree, configuration, token file and waveforms included.
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)!system(cmd.c_str());
    }

    // The plug-in's service is the cloud's sentence-stream endpoint. Waveform saving stays 0
    // (off), as in the sample.
    config default_config() const
    {
        config c;
        c.init_path = cloud_->ws_url("/asr/sentence-stream");
        return c;
    }

    // The shipped sample with the fake cloud's endpoints: every other setting is what operators run.
    void write_config(const config& c)
    {
        // The token endpoint always comes from the cloud. The wave and navi directories are set
        // even when saving is off, since the sample's attributes are all rewritten.
        e2e::harkwire_conf h;
        h.init_path = c.init_path;
        h.token_url = cloud_->token_url();
        h.save_waveform = c.save_waveform;
        h.wave_dir = root_ + "/wave";
        h.save_navi_waveform = c.save_navi_waveform;
        h.navi_dir = root_ + "/navi";
        // harkwire_sample_conf reads unimrcprecog.xml from the plug-in's directory. It returns ""
        // when that file is missing or any of the attributes it sets is not found, which fails the
        // assertion below.
        std::string xml = e2e::harkwire_sample_conf(HARKWIRE_PLUGIN_PATH, h);
        ASSERT_FALSE(xml.empty());
        // Written under the sample's own name into root_/conf, the directory that start() hands
        // the plug-in as conf_dir.
        std::ofstream(root_ + "/conf/unimrcprecog.xml") << xml;
    }

    // Loads and opens the plug-in with the configuration, and waits for the first token.
    void start(const config& c)
    {
        // The configuration must be on disk before load, since the plug-in reads it from conf_dir.
        write_config(c);
        mrcphost::plugin_options o;
        o.path = HARKWIRE_PLUGIN_PATH;
        o.conf_dir = root_ + "/conf";
        o.data_dir = root_ + "/data";
        plugin_.reset(new mrcphost::plugin(o));
        std::string error;
        // load reports its reason through 'error', which is printed when it fails.
        ASSERT_TRUE(plugin_->load(&error)) << error;
        ASSERT_TRUE(plugin_->open());
        // After open the test waits for the cloud to have answered one token request and for the
        // token file to exist. A request sent right after start then goes out with a token that
        // the cloud can compare.
        ASSERT_TRUE(cloud_->wait_for_token_replies(1, std::chrono::milliseconds(k_wait_ms)));
        // The token file is root_/conf/x_auth_token.txt because the working directory is
        // root_/bin. When a test calls start() again after plugin_.reset(), the file from the
        // earlier load is still there and this wait ends at once.
        ASSERT_TRUE(wait_file(root_ + "/conf/x_auth_token.txt"));
    }

    void start() { start(default_config()); }

    // Waveform saving on, with the append at close.
    void start_saving()
    {
        // Both the channel's waveform and the user's (navi) waveform are saved with the value 1.
        config c = default_config();
        c.save_waveform = 1;
        c.save_navi_waveform = 1;
        start(c);
    }

    // Polls every 10 ms up to k_wait_ms, reading the whole file each time. It succeeds only once
    // the file is non-empty, so a file that was created but not yet written still counts as
    // missing.
    bool wait_file(const std::string& path)
    {
        for (int i = 0; i < k_wait_ms / 10; ++i) {
            if (!read_file(path).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    mrcphost::channel* open_channel(const std::string& id, apr_uint16_t rate = 8000, bool media = true)
    {
        // Failures in this helper are EXPECTs, so the test goes on. On a failed create it returns
        // NULL, and callers that cannot go on assert on the pointer.
        mrcphost::channel* ch = plugin_->create_channel(id);
        EXPECT_TRUE(ch);
        if (!ch)
            return NULL;
        // The rate set here is the codec the channel's audio arrives in. The sixteen-kilohertz
        // test opens with 16000 and expects the service to get 8 kHz audio.
        EXPECT_TRUE(ch->set_codec(rate));
        // With media false the channel opens without a media stream. The stop test uses this to
        // have no frames flowing at all.
        EXPECT_TRUE(ch->open(k_wait_ms, media));
        return ch;
    }

    // RECOGNIZE with an inline grammar under Content-Id g-<domain>; expects IN-PROGRESS.
    mrcp_request_id recognize(mrcphost::channel* ch, const std::string& domain, bool continuous = false,
                              const std::string& extra_rules = "")
    {
        // The Content-Id is g-<domain>, which gives the "session:g-<domain>" grammar attribute in
        // the NLSML result. The request id is returned even when the checks below fail, so the
        // caller can still match events.
        mrcp_request_id id = ch->send("RECOGNIZE",
                                      {"Content-Type: application/srgs+xml", "Content-Id: <g-" + domain + ">"},
                                      grammar(domain, continuous, extra_rules));
        message_record r;
        // A RECOGNIZE that is accepted answers 200 with IN-PROGRESS first, and its
        // RECOGNITION-COMPLETE comes later as an event.
        EXPECT_TRUE(ch->wait_response(id, k_wait_ms, &r));
        EXPECT_EQ(200, r.status_code) << r.line();
        EXPECT_EQ(MRCP_REQUEST_STATE_INPROGRESS, r.request_state) << r.line();
        return id;
    }

    message_record wait_complete(mrcphost::channel* ch)
    {
        // On a timeout the failure is recorded and an empty record comes back. Its
        // completion_cause and body then fail the caller's own checks instead of crashing them.
        message_record rc;
        EXPECT_TRUE(ch->wait_event("RECOGNITION-COMPLETE", k_wait_ms, &rc));
        return rc;
    }

    // Connection ids are 1-based in the order in which the cloud accepted them. Tests count them
    // themselves, for example the first RECOGNIZE's is 1. Waiting for the end first means the
    // record holds everything the connection carried, the close included.
    ws_record ended_connection(int id)
    {
        EXPECT_TRUE(cloud_->wait_for_end(id, std::chrono::milliseconds(k_wait_ms)));
        return cloud_->connection(id);
    }

    // For every connection the cloud picks the script of the grammar's domain. Domains without one
    // (such as "busy", "idle" or "first") get the silent script, which answers nothing and keeps
    // the recognition open.
    void set_scripts(const std::map<std::string, recog_script>& scripts)
    {
        cloud_->set_behaviour_factory(fakecloud::recog_behaviour_by_domain(scripts, fakecloud::recog_script_silent()));
    }

    // A RECOGNIZE of the row's length of audio, half speech and half digital silence in stretches of a
    // second, against a service that pings meanwhile: it completes with the result, every speech frame
    // reached the service, and the service got the pongs.
    void recognize_through_pings(const e2e::pinged_row& r)
    {
        // E2E_PINGED_SECONDS overrides the row's length when it is positive.
        const int seconds = r.length();
        std::string sent;
        std::vector<char> pcm;
        // Even seconds carry 75 speech frames with a silent frame after every third (100 frames,
        // one second), and odd seconds carry 100 silent frames. For 4 seconds that gives 64000
        // bytes to play, of which 'sent' holds 2 x 12000 = 24000.
        for (int s = 0; s < seconds; ++s) {
            if (s % 2 == 0) {
                std::vector<char> speech = speech_with_gaps(75, &sent);  // 100 frames, a second
                pcm.insert(pcm.end(), speech.begin(), speech.end());
            } else {
                pcm.insert(pcm.end(), 100 * k_frame_8k, '\0');
            }
        }
        // The voice script is sized by the speech bytes alone, since those are all the service
        // should receive.
        const recog_script script = fakecloud::recog_script_voice("hello", sent.size());
        // The factory copies the script and the row, so each connection it makes holds its own
        // behaviour. with_pings wraps that behaviour with a ping every r.every_ms carrying
        // r.payload bytes.
        cloud_->set_behaviour_factory([script, r](const ws_record&) {
            return fakecloud::with_pings(fakecloud::recog_behaviour(script), r.every_ms, r.payload);
        });
        // Rows run one after another in one loaded plug-in, and each RECOGNIZE opens one
        // connection, so this row's is the next one the cloud will accept.
        const int id = (int)cloud_->connection_count() + 1;
        mrcphost::channel* ch = open_channel("ch-pinged-" + std::to_string(id));
        ASSERT_TRUE(ch);
        recognize(ch, "common");
        // The buffers can be set only once the connection exists. small_socket_buffers finds the
        // socket by its remote port among this process's sockets and refuses unless there is
        // exactly one.
        if (r.small_buffers) {
            ASSERT_TRUE(cloud_->wait_for_open(id, std::chrono::milliseconds(k_wait_ms)));
            ASSERT_TRUE(e2e::small_socket_buffers(cloud_->ws_port()));
        }
        ch->queue_audio(pcm);
        message_record rc;
        // The audio is played in real time, so the bound adds the row's length to k_wait_ms: 12 s
        // for a 4-second row.
        ASSERT_TRUE(ch->wait_event("RECOGNITION-COMPLETE", k_wait_ms + seconds * 1000, &rc));
        EXPECT_EQ(0, rc.completion_cause) << rc.line();
        ws_record rec = ended_connection(id);
        EXPECT_EQ(sent, fakecloud::recog_audio(rec));
        // More than a quarter of the pings must have been answered. At one ping every 5 ms for 4 s
        // that is more than 200 pongs, and at one every 100 ms for 3 s more than 7.
        EXPECT_GT(rec.pongs, seconds * 1000 / r.every_ms / 4);
        // This error message must not appear at all in the log of the run.
        EXPECT_EQ(0u, mrcphost::log_capture::instance().count("the service takes nothing", APT_PRIO_ERROR));
        ASSERT_TRUE(ch->close(k_wait_ms));
    }

    // root_ is the mkdtemp directory and old_cwd_ the directory to return to in TearDown.
    std::string root_;
    std::string old_cwd_;
    // Reset before plugin_ in TearDown, even though it is declared first.
    std::unique_ptr<fakecloud::fake_cloud> cloud_;
    std::unique_ptr<mrcphost::plugin> plugin_;
};

TEST_F(HarkwireE2E, VoiceRecognition)
{
    std::string sent;
    // 30 speech frames, so 40 frames are played and 4800 bytes should reach the service.
    std::vector<char> pcm = speech_with_gaps(30, &sent);
    set_scripts({{"common", fakecloud::recog_script_voice("hello world", sent.size())}});
    start();
    mrcphost::channel* ch = open_channel("ch1");

    // The grammar by DEFINE-GRAMMAR, then RECOGNIZE by reference.
    mrcp_request_id define = ch->send("DEFINE-GRAMMAR", {"Content-Type: application/srgs+xml", "Content-Id: <g1>"},
                                      grammar(""));
    message_record r;
    ASSERT_TRUE(ch->wait_response(define, k_wait_ms, &r));
    ASSERT_EQ(200, r.status_code) << r.line();
    // "session:<g1>" names the grammar that DEFINE-GRAMMAR stored under Content-Id <g1>. The
    // result below reports it as "session:g1".
    mrcp_request_id req = ch->send("RECOGNIZE", {"Content-Type: text/plain"}, "session:<g1>");
    ASSERT_TRUE(ch->wait_response(req, k_wait_ms, &r));
    ASSERT_EQ(MRCP_REQUEST_STATE_INPROGRESS, r.request_state) << r.line();
    ch->queue_audio(pcm);

    message_record rc = wait_complete(ch);
    EXPECT_EQ(req, rc.request_id);
    EXPECT_EQ(0, rc.completion_cause) << rc.line();
    EXPECT_EQ(MRCP_REQUEST_STATE_COMPLETE, rc.request_state);
    EXPECT_EQ("application/nlsml+xml", rc.field("Content-Type"));
    EXPECT_EQ(expected_nlsml("ch1", "session:g1", "0.52", "hello world"), rc.body);
    // The full sequence on the channel, with no INTERPRETATION-COMPLETE or extra event anywhere.
    std::vector<std::string> names = event_names(ch->messages());
    EXPECT_EQ((std::vector<std::string>{"DEFINE-GRAMMAR response", "RECOGNIZE response", "START-OF-INPUT",
                                        "RECOGNITION-COMPLETE"}),
              names);

    // The first and only connection of this test.
    ws_record rec = ended_connection(1);
    EXPECT_EQ("/asr/sentence-stream", rec.resource);
    // The token the plug-in sent in its upgrade is the one it wrote to the token file.
    EXPECT_EQ(read_file(root_ + "/conf/x_auth_token.txt"), rec.auth_token);
    // The START command is compared whole, with the 8 kHz format, the "common" property, the VAD
    // settings and the trailing newline.
    EXPECT_EQ("{\"command\":\"START\",\"config\":{\"audio_format\":\"pcm8k16bit\",\"interim_results\":\"no\","
              "\"max_seconds\":10,\"property\":\"chinese_8k_common\",\"vad_head\":8000,\"vad_tail\":800,"
              "\"vad_threshold\":10}}\n",
              fakecloud::recog_start_text(rec));
    // The service got exactly the speech frames, with none of the silent ones.
    EXPECT_EQ(sent, fakecloud::recog_audio(rec));
    EXPECT_TRUE(rec.close_received);
    EXPECT_EQ(1001, rec.close_code);
    // A recognition that the service completed is closed with 1001 and no END message, unlike the
    // STOP tests, which expect one END.
    EXPECT_EQ(0u, fakecloud::recog_end_count(rec));
    EXPECT_TRUE(fakecloud::recog_protocol_errors(rec).empty());

    // GET-RESULT after completion answers with the same NLSML body.
    mrcp_request_id get = ch->send("GET-RESULT");
    ASSERT_TRUE(ch->wait_response(get, k_wait_ms, &r));
    EXPECT_EQ(200, r.status_code);
    EXPECT_EQ(rc.body, r.body);
    EXPECT_EQ("application/nlsml+xml", r.field("Content-Type"));
}

// A service that pings often and reads everything is never given up, also while the caller is silent and
// harkwire sends nothing but pongs: what they are charged goes as the service acknowledges them.
TEST_F(HarkwireE2E, APingingServiceThatReadsEverythingKeepsTheRecognition)
{
    start();
    // All rows share one loaded plug-in, and each one opens its own channel and connection.
    for (const e2e::pinged_row& r : e2e::PINGED_ON_LOOPBACK) {
        SCOPED_TRACE(r.name);
        recognize_through_pings(r);
    }
}

// Runs the fixture's tests with the rig in front of the cloud. over_round_trip makes a 75 ms
// one-way rig before the fixture's SetUp and a cloud that listens on the rig's local address and
// is reached through its peer address.
class HarkwireE2ERoundTrip : public e2e::over_round_trip<HarkwireE2E> {};

TEST_F(HarkwireE2ERoundTrip, APingingServiceThatReadsEverythingKeepsTheRecognition)
{
    start();
    // The same requests over a 150 ms round trip, including a 4-second row with 64 KiB socket
    // buffers on the plug-in's side.
    for (const e2e::pinged_row& r : e2e::PINGED_OVER_ROUND_TRIP) {
        SCOPED_TRACE(r.name);
        recognize_through_pings(r);
    }
}

// Audio written behind a pong leaves at once, a write's four frames in one segment: nothing waits for the
// service's delayed acknowledgement, nothing is split. Prints how late the frames reached the service.
TEST_F(HarkwireE2ERoundTrip, AudioLeavesInOneSegmentPerWriteBehindPongs)
{
    std::string sent;
    std::vector<char> pcm;
    // 500 frames of 160 bytes, 80000 bytes, all of which must reach the service.
    for (size_t i = 0; i < 500; ++i) {  // 5 s of speech, no silent frame
        std::vector<char> f = speech_frame(i, k_frame_8k);
        pcm.insert(pcm.end(), f.begin(), f.end());
        sent.append(f.data(), f.size());
    }
    const recog_script script = fakecloud::recog_script_voice("hello", sent.size());
    cloud_->set_behaviour_factory(
        [script](const ws_record&) { return fakecloud::with_pings(fakecloud::recog_behaviour(script), 100, 0); });
    start();
    mrcphost::channel* ch = open_channel("ch-segments");
    ASSERT_TRUE(ch);
    recognize(ch, "common");
    ch->queue_audio(pcm);
    message_record rc = wait_complete(ch);
    EXPECT_EQ(0, rc.completion_cause) << rc.line();
    ws_record rec = ended_connection(1);
    ASSERT_EQ(sent, fakecloud::recog_audio(rec));

    // Frame k was written 10 ms after frame k-1: how much later than the earliest each one arrived.
    std::vector<std::chrono::steady_clock::time_point> at;
    // Each binary message the cloud received is taken as one frame, stamped with the time it
    // arrived.
    for (const fakecloud::ws_message& m : rec.messages)
        if (m.binary)
            at.push_back(m.received);
    std::vector<double> late;
    // Frame k was written 10 k ms after frame 0, so its lateness is its arrival offset minus 10 k.
    // For example, frame 3 arriving 42 ms after frame 0 is 12 ms late.
    for (size_t k = 0; k < at.size(); ++k)
        late.push_back(std::chrono::duration<double, std::milli>(at[k] - at[0]).count() - 10.0 * (double)k);
    // Shifting by the smallest value makes the least-late frame 0, so the figures are delays
    // beyond the best case. They may be negative before the shift.
    const double earliest = *std::min_element(late.begin(), late.end());
    for (double& l : late)
        l -= earliest;
    // Sorted for the percentiles: with 500 frames the median is element 250 and p95 element 475.
    std::sort(late.begin(), late.end());
    // The rig's count of data-carrying segments towards the cloud's port. These are TCP segments
    // with payload, as the rig sees them.
    const round_trip::flow up = rig_->traffic_of(cloud_->ws_port()).to_service;
    printf("audio over a %d ms round trip, pings every 100 ms: %zu frames in %llu segments (%d pongs); "
           "frame delay beyond the earliest median %.1f ms, p95 %.1f ms, max %.1f ms\n",
           (int)rig_->round_trip().count(), at.size(), (unsigned long long)up.data_segments, rec.pongs,
           late[late.size() / 2], late[late.size() * 95 / 100], late.back());
    // Four frames to a write; more segments than half the frames means writes were split.
    EXPECT_LE(up.data_segments, at.size() / 2 + (size_t)rec.pongs + 20);
    ASSERT_TRUE(ch->close(k_wait_ms));
}

TEST_F(HarkwireE2E, ContinuousModeSendsInterpretationsThenEnds)
{
    recog_script script;
    // After the start reply, the result with three segments comes once 800 audio bytes (five
    // frames) are in, and EXCEEDED_AUDIO once 1600 are in.
    script.send_at_start(fakecloud::recog_reply_start())
        .send_after_audio(800, fakecloud::recog_reply_result({segment("one", 0.8), segment("two", 0.6), segment("three")}))
        .send_after_audio(1600, fakecloud::recog_reply_event("EXCEEDED_AUDIO"));
    set_scripts({{"cont", script}});
    start();
    mrcphost::channel* ch = open_channel("ch1");
    mrcp_request_id req = recognize(ch, "cont", true);
    // 30 speech frames (4800 bytes) are more than the script's 1600, so both replies are reached.
    ch->queue_audio(speech_with_gaps(30, NULL));

    message_record rc = wait_complete(ch);
    // EXCEEDED_AUDIO ends the recognition with cause 3, the same as the "toolong" row of the
    // completion test.
    EXPECT_EQ(3, rc.completion_cause);
    EXPECT_TRUE(rc.body.empty());
    std::vector<message_record> interpretations;
    for (const message_record& m : ch->messages())
        if (m.is_event() && m.name == "INTERPRETATION-COMPLETE")
            interpretations.push_back(m);
    // One INTERPRETATION-COMPLETE per segment, in segment order, each still IN-PROGRESS.
    ASSERT_EQ(3u, interpretations.size());
    const char* texts[] = {"one", "two", "three"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(req, interpretations[i].request_id);
        EXPECT_EQ(MRCP_REQUEST_STATE_INPROGRESS, interpretations[i].request_state);
        EXPECT_EQ(0, interpretations[i].completion_cause);
        EXPECT_NE(std::string::npos, interpretations[i].body.find(std::string(">") + texts[i] + "</input>"));
    }
    ws_record rec = ended_connection(1);
    // Continuous mode uses the continue-stream path even though the configured init-path is
    // sentence-stream.
    EXPECT_EQ("/asr/continue-stream", rec.resource);
    EXPECT_EQ(1001, rec.close_code);

    message_record r;
    mrcp_request_id get = ch->send("GET-RESULT");
    ASSERT_TRUE(ch->wait_response(get, k_wait_ms, &r));
    // After a continuous recognition GET-RESULT returns the last interpretation's body.
    EXPECT_EQ(interpretations[2].body, r.body);
}

TEST_F(HarkwireE2E, EachCompletionPath)
{
    struct row {
        const char* domain;
        recog_script script;
        int cause;
        int close_code;   // the plug-in's close frame: 1001, 1009 for a reply too big, 0 when the service dropped it
    };
    mrcphost::log_capture& logs = mrcphost::log_capture::instance();
    // Each of these scripts replies once 480 audio bytes, three frames, have arrived.
    auto after_audio = [](const std::string& reply) {
        recog_script s;
        s.send_at_start(fakecloud::recog_reply_start()).send_after_audio(480, reply);
        return s;
    };
    recog_script dropped;
    // The cloud drops the connection without a close frame, which is the row with close code 0.
    dropped.send_at_start(fakecloud::recog_reply_start()).drop_after_audio(480);
    recog_script twice = after_audio(fakecloud::recog_reply_event("EXCEEDED_AUDIO"));
    // Two final replies in a row: the first (EXCEEDED_AUDIO, cause 3) decides, and the error after
    // it changes nothing.
    twice.send_after_audio(480, fakecloud::recog_reply_error("E2"));
    fakecloud::recog_segment long_segment;
    // The text alone is 71680 bytes, over the 65536 a reply may hold.
    long_segment.text = std::string(70 * 1024, 'a');  // a well-formed result, over the 64 KiB a reply may hold
    std::vector<row> rows = {
        {"silence", after_audio(fakecloud::recog_reply_event("EXCEEDED_SILENCE")), 2, 1001},
        {"toolong", after_audio(fakecloud::recog_reply_event("EXCEEDED_AUDIO")), 3, 1001},
        {"error", after_audio(fakecloud::recog_reply_error("E1")), 6, 1001},
        {"fatal", after_audio(fakecloud::recog_reply_error("E9", true)), 6, 1001},
        {"unusable", after_audio("{\"resp_type\":\"RESULT\",\"trace_id\":\"t\",\"segments\":\"x\"}"), 6, 1001},
        {"dropped", dropped, 6, 0},
        {"twice", twice, 3, 1001},
        {"toobig", after_audio(fakecloud::recog_reply_result({long_segment})), 6, 1009},
    };
    // Each row's domain selects its script, so one loaded plug-in serves all rows.
    std::map<std::string, recog_script> scripts;
    for (const row& r : rows)
        scripts[r.domain] = r.script;
    set_scripts(scripts);
    start();
    // Rows run in order, each with one RECOGNIZE, so the n-th row is connection n.
    int connection = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.domain);
        mrcphost::channel* ch = open_channel(std::string("ch-") + r.domain);
        recognize(ch, r.domain);
        // 12 speech frames (1920 bytes) pass the 480 bytes every script waits for.
        ch->queue_audio(speech_with_gaps(12, NULL));
        message_record rc = wait_complete(ch);
        EXPECT_EQ(r.cause, rc.completion_cause) << rc.line();
        EXPECT_TRUE(rc.body.empty());
        ws_record rec = ended_connection(++connection);
        // No close_received check for 1009, since the service may be reset before it reads that
        // close.
        if (r.close_code == 1009) {
            // Refused unread: the service, still writing the reply, may see its connection dropped (a
            // reset) before it reads the close; the plug-in says why.
            EXPECT_TRUE(logs.contains("closed with 1009, message too big", APT_PRIO_ERROR)) << logs.dump();
        } else {
            // A close frame must arrive exactly in the rows that expect one, and must be missing
            // after the drop.
            EXPECT_EQ(r.close_code != 0, rec.close_received);
            if (r.close_code != 0) {
                EXPECT_EQ(r.close_code, rec.close_code);
            }
        }
        // None of the paths sends an END.
        EXPECT_EQ(0u, fakecloud::recog_end_count(rec));
        // Once the connection is gone nothing more can come: exactly one completion.
        size_t completions = 0;
        // The bool adds 1 for each RECOGNITION-COMPLETE event on the channel.
        for (const message_record& m : ch->messages())
            completions += m.is_event() && m.name == "RECOGNITION-COMPLETE";
        EXPECT_EQ(1u, completions);
    }
}

TEST_F(HarkwireE2E, BuiltInGrammarReference)
{
    struct row {
        const char* body;
        int status;      // of the RECOGNIZE response
        int cause;       // -1: none
    };
    // Only the first body names a built-in grammar; the other two are refused with 406 and cause
    // 4.
    const row rows[] = {
        {" \tbuild in: \r\n date  \n", 200, -1},  // blanks inside and after the prefix
        {"buildin:   \r\n", 406, 4},                // no name: taken as an inline grammar without Content-Id
        {"Buildin:date", 406, 4},                      // the prefix is case-sensitive
    };
    start();
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.body);
        mrcphost::channel* ch = open_channel("ch" + std::to_string(++n));
        mrcp_request_id req = ch->send("RECOGNIZE", {"Content-Type: text/plain"}, r.body);
        message_record resp;
        ASSERT_TRUE(ch->wait_response(req, k_wait_ms, &resp));
        EXPECT_EQ(r.status, resp.status_code) << resp.line();
        EXPECT_EQ(r.cause, resp.completion_cause) << resp.line();
        if (r.status == 200) {
            EXPECT_EQ(MRCP_REQUEST_STATE_INPROGRESS, resp.request_state);
            // The cloud must have the START message before its property can be read: the built-in
            // "date" grammar still starts the common 8 kHz recognition.
            ASSERT_TRUE(cloud_->wait_for_messages(1, 1, std::chrono::milliseconds(k_wait_ms)));
            EXPECT_EQ("chinese_8k_common", fakecloud::recog_property(fakecloud::recog_start_text(cloud_->connection(1))));
        }
    }
    // Only the accepted row connected; the refused ones never reached the cloud.
    EXPECT_EQ(1u, cloud_->connection_count());
}

// Each way a RECOGNIZE is refused, answered at once with its status and cause; none reaches the
// service, and none stops the engine task from serving the next request.
TEST_F(HarkwireE2E, RecognizeRefusals)
{
    // A FIFO exists but is not a regular file, and reading it would block. The row expects a
    // refusal and a log line that names it.
    const std::string fifo = root_ + "/grammar.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string inline_type = "Content-Type: application/srgs+xml";
    const std::string no_service = "<grammar mode=\"voice\"><rule id=\"domain\"><one-of><item>"
                                   "<ruleref uri=\"#common\"/></item></one-of></rule></grammar>";
    std::string big = grammar("big");
    // 16 MiB + 1 bytes: the grammar padded with trailing spaces, one byte over the limit.
    big.resize(16 * 1024 * 1024 + 1, ' ');  // a good grammar but for its size
    struct row {
        const char* name;
        std::vector<std::string> lines;
        std::string body;
        int status;
        int cause;  // -1: none
    };
    // Each row states the status and completion cause of the immediate answer; -1 stands for a
    // response without a cause.
    const std::vector<row> rows = {
        {"inline grammar without Content-Id", {inline_type}, grammar("x"), 406, 4},
        {"missing file", {"Content-Type: text/uri-list"}, root_ + "/none.xml", 407, 4},
        {"FIFO", {"Content-Type: text/uri-list"}, fifo, 407, 4},
        {"over 16 MiB", {inline_type, "Content-Id: <big>"}, big, 407, 4},
        {"not a grammar", {inline_type, "Content-Id: <g>"}, "no grammar at all", 407, 4},
        {"unknown session id", {"Content-Type: text/plain"}, "session:<never-defined>", 404, 4},
        {"voice mode without a capability", {inline_type, "Content-Id: <g>"}, no_service, 407, 6},
        {"no body", {inline_type, "Content-Id: <g>"}, "", 407, -1},
        {"empty body", {inline_type, "Content-Id: <g>", "Content-Length: 0"}, "", 407, -1},
    };
    start();
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh channel per row, so no refusal can leave state for the next one.
        mrcphost::channel* ch = open_channel("ch" + std::to_string(++n));
        mrcp_request_id req = ch->send("RECOGNIZE", r.lines, r.body);
        message_record resp;
        ASSERT_TRUE(ch->wait_response(req, k_wait_ms, &resp));
        EXPECT_EQ(r.status, resp.status_code) << resp.line();
        EXPECT_EQ(r.cause, resp.completion_cause) << resp.line();
        EXPECT_EQ(MRCP_REQUEST_STATE_COMPLETE, resp.request_state);
    }
    // No refused RECOGNIZE opened a connection.
    EXPECT_EQ(0u, cloud_->connection_count());
    EXPECT_TRUE(mrcphost::log_capture::instance().contains("grammar file is not a regular file <" + fifo + ">"));

    // A URI list without Content-Id is no refusal: the URI is the grammar's id.
    std::ofstream(root_ + "/menu.xml") << grammar("menu");
    mrcphost::channel* ch = open_channel("ch-uri");
    // The blank before the path and the CRLF after it are part of the list body; the log line
    // shows the path alone.
    mrcp_request_id req = ch->send("RECOGNIZE", {"Content-Type: text/uri-list"}, " " + root_ + "/menu.xml\r\n");
    message_record resp;
    ASSERT_TRUE(ch->wait_response(req, k_wait_ms, &resp));
    EXPECT_EQ(MRCP_REQUEST_STATE_INPROGRESS, resp.request_state) << resp.line();
    EXPECT_TRUE(mrcphost::log_capture::instance().contains("add grammar to list <" + root_ + "/menu.xml>"));
}

// save_waveform 0 records nothing; 2 records and closes at channel close, with no append.
TEST_F(HarkwireE2E, WaveformSettingsThatDoNotFinish)
{
    std::string sent;
    std::vector<char> pcm = speech_with_gaps(12, &sent);
    set_scripts({{"qa", fakecloud::recog_script_voice("x", sent.size())}});
    // 0 runs first, so the wave file checked for 2 cannot be left over from an earlier pass. Each
    // pass loads the plug-in anew with its own setting.
    for (int save : {0, 2}) {
        SCOPED_TRACE(save);
        config c = default_config();
        c.save_waveform = save;
        c.save_navi_waveform = 1;
        start(c);
        mrcphost::channel* ch = open_channel("ch1");
        recognize(ch, "qa", false, need_qa_rule("u1"));
        ch->queue_audio(pcm);
        wait_complete(ch);
        ASSERT_TRUE(ch->close(k_wait_ms));
        // With 0 the file is absent and read_file gives ""; with 2 it holds exactly the speech
        // bytes.
        EXPECT_EQ(save ? sent : "", read_file(root_ + "/wave/ch1.pcm"));
        // The navi file is not written even though navi saving is 1.
        EXPECT_FALSE(exists(root_ + "/navi/u1.pcm"));
        // Unloading lets the next pass load with the new configuration and open "ch1" again.
        plugin_.reset();
    }
}

TEST_F(HarkwireE2E, ErrorRightAfterStartNeverHangs)
{
    recog_script script;
    script.send_at_start(fakecloud::recog_reply_error("FAST"));
    set_scripts({{"fast", script}});
    start();
    mrcphost::channel* ch = open_channel("ch1");
    // 40 recognitions on one channel, each ended by an error reply right after START.
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        mrcp_request_id req = recognize(ch, "fast");
        message_record rc = wait_complete(ch);
        ASSERT_EQ(req, rc.request_id);
        // A service error gives cause 6.
        EXPECT_EQ(6, rc.completion_cause);
    }
    // IN-PROGRESS always came first.
    std::vector<message_record> all = ch->messages();
    // The messages are taken in pairs (response, event) with the same request id, 40 pairs in all.
    for (size_t i = 0; i + 1 < all.size(); i += 2) {
        EXPECT_TRUE(all[i].is_response()) << all[i].line();
        EXPECT_TRUE(all[i + 1].is_event()) << all[i + 1].line();
        EXPECT_EQ(all[i].request_id, all[i + 1].request_id);
    }
}

TEST_F(HarkwireE2E, RecognizeWhileRecognizingIsRefused)
{
    start();
    mrcphost::channel* ch = open_channel("ch1");
    recognize(ch, "busy");
    mrcp_request_id second = ch->send("RECOGNIZE", {"Content-Type: application/srgs+xml", "Content-Id: <g2>"},
                                      grammar("busy"));
    message_record r;
    ASSERT_TRUE(ch->wait_response(second, k_wait_ms, &r));
    // A second RECOGNIZE while one is in progress is answered 402 without a new connection.
    EXPECT_EQ(402, r.status_code);
    EXPECT_EQ(1u, cloud_->connection_count());
    EXPECT_FALSE(cloud_->connection(1).ended);  // the running one is left alone
}

TEST_F(HarkwireE2E, StopDuringAudio)
{
    recog_script script;
    // VOICE_START after 320 bytes (two frames) produces START-OF-INPUT. The result is sent only at
    // END, so the recognition is still open at the STOP.
    script.send_at_start(fakecloud::recog_reply_start())
        .send_after_audio(320, fakecloud::recog_reply_event("VOICE_START"))
        .send_at_end(fakecloud::recog_reply_result({segment("late")}));
    set_scripts({{"stop", script}});
    start();
    mrcphost::channel* ch = open_channel("ch1");
    recognize(ch, "stop");
    ch->queue_audio(speech_with_gaps(100, NULL));
    ASSERT_TRUE(ch->wait_event("START-OF-INPUT", k_wait_ms));
    mrcp_request_id stop = ch->send("STOP");
    message_record r;
    ASSERT_TRUE(ch->wait_response(stop, k_wait_ms, &r));
    EXPECT_EQ(200, r.status_code);
    EXPECT_EQ(MRCP_REQUEST_STATE_COMPLETE, r.request_state);

    ws_record rec = ended_connection(1);
    // The STOP sends exactly one END, and after it no audio reaches the service.
    EXPECT_EQ(1u, fakecloud::recog_end_count(rec));
    EXPECT_EQ(1001, rec.close_code);
    EXPECT_TRUE(fakecloud::recog_protocol_errors(rec).empty());  // no audio after END
    // The STOP's response completes the request, and no RECOGNITION-COMPLETE follows.
    for (const message_record& m : ch->messages())
        EXPECT_NE("RECOGNITION-COMPLETE", m.name) << m.line();
}

TEST_F(HarkwireE2E, StopWithNoFramesFlowingIsStillAnswered)
{
    start();
    // Opened without media: no frames flow, so the STOP is handled without any audio to carry it.
    mrcphost::channel* ch = open_channel("ch1", 8000, false);
    recognize(ch, "idle");
    mrcp_request_id stop = ch->send("STOP");
    message_record r;
    ASSERT_TRUE(ch->wait_response(stop, k_wait_ms, &r));
    EXPECT_EQ(200, r.status_code);
    // An END is sent even though no audio went out.
    EXPECT_EQ(1u, fakecloud::recog_end_count(ended_connection(1)));
}

TEST_F(HarkwireE2E, StopFollowedAtOnceByRecognize)
{
    std::string sent;
    std::vector<char> pcm = speech_with_gaps(20, &sent);
    set_scripts({{"again", fakecloud::recog_script_voice("second", sent.size())}});
    start();
    mrcphost::channel* ch = open_channel("ch1");
    // "first" has no script and stays open until the STOP.
    recognize(ch, "first");
    // STOP and the new RECOGNIZE are sent back to back, without waiting for the STOP's answer.
    mrcp_request_id stop = ch->send("STOP");
    mrcp_request_id again = ch->send("RECOGNIZE", {"Content-Type: application/srgs+xml", "Content-Id: <g2>"},
                                     grammar("again"));
    message_record r;
    ASSERT_TRUE(ch->wait_response(stop, k_wait_ms, &r));
    EXPECT_EQ(200, r.status_code);
    ASSERT_TRUE(ch->wait_response(again, k_wait_ms, &r));
    ASSERT_EQ(MRCP_REQUEST_STATE_INPROGRESS, r.request_state) << r.line();
    ch->queue_audio(pcm);
    message_record rc = wait_complete(ch);
    EXPECT_EQ(again, rc.request_id);
    EXPECT_EQ(0, rc.completion_cause);
    // The second recognition is the second connection and got all its speech.
    EXPECT_EQ(sent, fakecloud::recog_audio(ended_connection(2)));
}

TEST_F(HarkwireE2E, ChannelCloseDuringRecognition)
{
    recog_script chatty;
    chatty.send_at_start(fakecloud::recog_reply_start());
    for (int i = 0; i < 40; ++i)
        chatty.send_at_start(fakecloud::recog_reply_result({segment("r" + std::to_string(i))}), 5);
    std::string sent;
    std::vector<char> pcm = speech_with_gaps(20, &sent);
    set_scripts({{"chatty", chatty}, {"after", fakecloud::recog_script_voice("after", sent.size())}});
    start();
    mrcphost::channel* ch = open_channel("ch1");
    // Continuous mode, so each result becomes an INTERPRETATION-COMPLETE.
    recognize(ch, "chatty", true);
    ch->queue_audio(speech_with_gaps(50, NULL));
    // The close comes once at least one interpretation has arrived.
    ASSERT_TRUE(ch->wait_event("INTERPRETATION-COMPLETE", k_wait_ms));
    ASSERT_TRUE(ch->close(k_wait_ms));
    ws_record rec = ended_connection(1);
    EXPECT_EQ(1u, fakecloud::recog_end_count(rec));
    EXPECT_EQ(1001, rec.close_code);
    plugin_->destroy_channel("ch1");

    // The next channel is not touched by what the first connection still had in flight.
    mrcphost::channel* next = open_channel("ch2");
    mrcp_request_id req = recognize(next, "after");
    next->queue_audio(pcm);
    message_record rc = wait_complete(next);
    EXPECT_EQ(req, rc.request_id);
    EXPECT_EQ(0, rc.completion_cause);
    for (const message_record& m : next->messages())
        EXPECT_NE("INTERPRETATION-COMPLETE", m.name) << m.line();
}

TEST_F(HarkwireE2E, UnloadWithAConnectionOpen)
{
    start();
    mrcphost::channel* ch = open_channel("ch1");
    recognize(ch, "left-open");
    ch->queue_audio(speech_with_gaps(10, NULL));
    // The cloud has already received on connection 1, so the connection is open and carrying audio
    // when the unload starts.
    ASSERT_TRUE(cloud_->wait_for_messages(1, 2, std::chrono::milliseconds(k_wait_ms)));
    plugin_->unload();  // must return: channels closed, connections ended, threads joined
    plugin_.reset();
    // The unload ended the connection as well.
    EXPECT_TRUE(cloud_->wait_for_end(1, std::chrono::milliseconds(k_wait_ms)));
}

TEST_F(HarkwireE2E, ServiceThatCannotBeReached)
{
    struct row {
        const char* name;
        fakecloud::ws_handshake::mode_e mode;
    };
    // Refused and unanswered handshakes both end in 421 with cause 6.
    const row rows[] = {
        {"refusing", fakecloud::ws_handshake::refuse},
        {"silent", fakecloud::ws_handshake::never_answer},
    };
    start();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fakecloud::ws_handshake hs;
        // Takes effect for every connection from now on, one row at a time.
        hs.mode = r.mode;
        // Every connection: a connect whose offer of a session draws nothing goes on in full.
        cloud_->set_handshake(hs);
        mrcphost::channel* ch = open_channel(std::string("ch-") + r.name);
        mrcp_request_id req = ch->send("RECOGNIZE", {"Content-Type: application/srgs+xml", "Content-Id: <g1>"},
                                       grammar("x"));
        message_record resp;
        ASSERT_TRUE(ch->wait_response(req, k_wait_ms, &resp));
        EXPECT_EQ(421, resp.status_code);
        EXPECT_EQ(6, resp.completion_cause);
        EXPECT_EQ(MRCP_REQUEST_STATE_COMPLETE, resp.request_state);
    }
}

// Resuming a TLS session only saves work: a service that resets every connection offering a session
// still takes every request, and is offered no session again.
TEST_F(HarkwireE2E, ServiceRefusingResumedHandshakesFailsNoRequest)
{
    fakecloud::service_tls tls;
    // Every handshake that offers a resumed session is reset.
    tls.resumed = fakecloud::service_tls::reset;
    cloud_->set_service_tls(tls);
    start();
    mrcphost::channel* ch = open_channel("ch1");
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i) {
        mrcp_request_id req = ch->send("RECOGNIZE", {"Content-Type: application/srgs+xml", "Content-Id: <g1>"},
                                       grammar("x"));
        message_record r;
        ASSERT_TRUE(ch->wait_response(req, k_wait_ms, &r));
        statuses.push_back(r.status_code);
        // Only a RECOGNIZE in progress needs a STOP before the next one.
        if (r.request_state != MRCP_REQUEST_STATE_INPROGRESS)
            continue;
        mrcp_request_id stop = ch->send("STOP");
        ASSERT_TRUE(ch->wait_response(stop, k_wait_ms, &r));
    }
    // All six are accepted. Together with the single offer below, this shows that the plug-in
    // offered a session once and then connected without one.
    EXPECT_EQ(std::vector<int>(6, 200), statuses);
    EXPECT_EQ(1u, cloud_->resumed_offers());
}

// The engine task does not wait for a handshake: a channel whose service is silent holds only its
// own later requests, answered in order after its RECOGNIZE; a close during the connect is answered
// at once and the attempt is given up.
TEST_F(HarkwireE2E, SilentHandshakeHoldsOnlyItsOwnChannel)
{
    fakecloud::ws_handshake silent;
    silent.mode = fakecloud::ws_handshake::never_answer;
    // Queued handshakes are taken in connection order: waiting's is silent, other's normal and
    // closing's silent.
    cloud_->queue_handshake(silent);
    cloud_->queue_handshake(fakecloud::ws_handshake());
    cloud_->queue_handshake(silent);
    start();
    mrcphost::channel* waiting = open_channel("waiting");
    mrcphost::channel* other = open_channel("other");
    mrcphost::channel* closing = open_channel("closing");
    const std::vector<std::string> headers = {"Content-Type: application/srgs+xml", "Content-Id: <g1>"};

    // Three requests on the same channel; the STOP and GET-RESULT wait behind the RECOGNIZE.
    mrcp_request_id held = waiting->send("RECOGNIZE", headers, grammar("x"));
    mrcp_request_id stop = waiting->send("STOP");
    mrcp_request_id get = waiting->send("GET-RESULT");
    // The TCP connect of waiting's RECOGNIZE has been accepted, and its handshake now hangs.
    ASSERT_TRUE(cloud_->wait_for_ws_accepts(1, std::chrono::milliseconds(k_wait_ms)));
    recognize(other, "x");
    // Nothing on waiting has been answered while other's RECOGNIZE went through.
    EXPECT_TRUE(waiting->messages().empty()) << waiting->messages()[0].line();

    closing->send("RECOGNIZE", headers, grammar("x"));
    // closing's connect is the third accepted one.
    ASSERT_TRUE(cloud_->wait_for_ws_accepts(3, std::chrono::milliseconds(k_wait_ms)));
    closing->send("RECOGNIZE", headers, grammar("x"));  // held; taken during the close, it connects no more
    // The close answers at once, well before the connect's own limit (at most 5 s).
    EXPECT_TRUE(closing->close(2000));
    std::vector<message_record> closed = closing->messages();
    // Both of closing's RECOGNIZE requests got their one answer, 421 with cause 6.
    ASSERT_EQ(2u, closed.size());
    for (const message_record& m : closed) {
        EXPECT_EQ(421, m.status_code) << m.line();
        EXPECT_EQ(6, m.completion_cause);
    }
    EXPECT_TRUE(mrcphost::log_capture::instance().contains(
        "RECOGNIZE not started: channel <closing> closes <closing@", APT_PRIO_INFO));
    EXPECT_TRUE(waiting->messages().empty()) << waiting->messages()[0].line();

    // The RECOGNIZE first; the STOP response then leaves with the next frame.
    ASSERT_TRUE(waiting->wait_message_count(3, k_wait_ms));
    std::vector<message_record> answers = waiting->messages();
    EXPECT_EQ(held, answers[0].request_id);
    EXPECT_EQ(421, answers[0].status_code) << answers[0].line();
    EXPECT_EQ(6, answers[0].completion_cause);
    std::map<mrcp_request_id, int> status;
    for (const message_record& m : answers)
        status[m.request_id] = m.status_code;
    EXPECT_EQ(200, status[stop]);
    EXPECT_EQ(407, status[get]);
    // Only other's connection completed its upgrade.
    EXPECT_EQ(1u, cloud_->connection_count());  // only the other channel's upgrade arrived
}

// The server closes the engine while a channel's RECOGNIZE waits for its connection: that request and
// every one held behind it get their one answer, in order, and the held RECOGNIZE connects no more.
TEST_F(HarkwireE2E, EngineCloseAnswersEveryHeldRequest)
{
    fakecloud::ws_handshake silent;
    silent.mode = fakecloud::ws_handshake::never_answer;
    // The first connect hangs in its handshake, so every later request on the channel is held.
    cloud_->queue_handshake(silent);
    start();
    mrcphost::channel* ch = open_channel("ch1");
    const std::vector<std::string> headers = {"Content-Type: application/srgs+xml", "Content-Id: <g1>"};
    // A RECOGNIZE, a SET-PARAMS, a RECOGNIZE and a GET-PARAMS, all held behind the first.
    const mrcp_request_id ids[] = {ch->send("RECOGNIZE", headers, grammar("x")),
                                   ch->send("SET-PARAMS", {"No-Input-Timeout: 3000"}),
                                   ch->send("RECOGNIZE", headers, grammar("x")),
                                   ch->send("GET-PARAMS", {"No-Input-Timeout:"})};
    ASSERT_TRUE(cloud_->wait_for_ws_accepts(1, std::chrono::milliseconds(k_wait_ms)));
    mrcp_engine_t* engine = plugin_->engine();
    // The answers are already there when close returns, so no wait is needed below.
    ASSERT_TRUE(engine->method_vtable->close(engine));  // returns once the engine task has ended
    std::vector<message_record> answers = ch->messages();
    ASSERT_EQ(4u, answers.size());
    // Both RECOGNIZE requests get 421, and the parameter requests are served.
    const int status[] = {421, 200, 421, 200};
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(ids[i], answers[i].request_id) << answers[i].line();
        EXPECT_EQ(status[i], answers[i].status_code) << answers[i].line();
        EXPECT_EQ(MRCP_REQUEST_STATE_COMPLETE, answers[i].request_state) << answers[i].line();
    }
    // GET-PARAMS reports the value of the SET-PARAMS held before it, so the held requests ran in
    // order.
    EXPECT_EQ("3000", answers[3].field("No-Input-Timeout"));
    EXPECT_TRUE(mrcphost::log_capture::instance().contains(
        "RECOGNIZE not started: the engine of channel <ch1> closes <ch1@", APT_PRIO_INFO));
    // The timeout is 0 because no engine task is left to answer.
    ch->close(0);  // no engine task is left to answer it
}

// A server that destroys a channel before its close was handled: the connect the channel started is
// closed once it opens, not left open until unload.
TEST_F(HarkwireE2E, ConnectOfAChannelDestroyedBeforeItsCloseIsClosed)
{
    fakecloud::ws_handshake slow;
    // The handshake completes after 1 s, while the engine task is still held by the listener
    // below.
    slow.delay_ms = 1000;  // the open comes once the engine task is held below
    cloud_->queue_handshake(slow);
    start();
    mrcphost::channel* gone = open_channel("gone");
    mrcphost::channel* holder = open_channel("holder");
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    // The listener runs on the engine task, so blocking in it on the first message holds the task
    // until release.
    holder->set_listener([&](const message_record&) {
        if (!first)
            return;
        first = false;
        entered.set_value();
        released.wait();
    });
    // gone's RECOGNIZE starts the slow connect, which becomes connection 1.
    gone->send("RECOGNIZE", {"Content-Type: application/srgs+xml", "Content-Id: <g1>"}, grammar("x"));
    holder->send("GET-PARAMS");
    entered.get_future().wait();  // the engine task is held in the answer to GET-PARAMS
    gone->close(0);               // the close is queued behind it and not answered meanwhile
    mrcp_engine_channel_t* ec = gone->engine_channel();
    // The channel is destroyed while its close is still queued behind the held answer.
    ec->method_vtable->destroy(ec);
    release.set_value();
    // Once the connect opens, the plug-in closes it with 1001 instead of keeping it.
    EXPECT_EQ(1001, ended_connection(1).close_code);
    // The listener captures locals by reference, so it is removed before they go away.
    holder->set_listener(nullptr);
}

// The process's grammar fetch threads.
size_t fetch_threads()
{
    // Counts the threads of this process named "grammar fetch".
    size_t n = 0;
    for (const std::string& name : proc_self::thread_names())
        n += name == "grammar fetch";
    return n;
}

// Waits until there are this many fetch threads and at most 'at_most' threads in all.
bool wait_threads(size_t fetches, size_t at_most = SIZE_MAX)
{
    // Both must hold at the same poll. The SIZE_MAX default leaves the thread total unbounded.
    for (int i = 0; i < k_wait_ms / 10; ++i) {
        if (fetch_threads() == fetches && proc_self::entries("/proc/self/task") <= at_most)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A grammar server that does not answer holds only the channel whose request fetches from it: the
// channel's later requests wait behind that request, other channels go on, and a close answers at
// once, in order, and ends the fetch.
TEST_F(HarkwireE2E, SilentGrammarServerHoldsOnlyItsOwnChannel)
{
    e2e::silent_http_server grammars;
    start();
    mrcphost::channel* waiting = open_channel("waiting");
    mrcphost::channel* other = open_channel("other");

    // The grammar URI points at a server that accepts and never answers, so the fetch hangs.
    mrcp_request_id define =
        waiting->send("DEFINE-GRAMMAR", {"Content-Type: text/uri-list", "Content-Id: g1"}, grammars.url("/g.xml"));
    mrcp_request_id get = waiting->send("GET-RESULT");
    // One fetch thread is running, so the DEFINE-GRAMMAR is in progress.
    ASSERT_TRUE(wait_threads(1));
    recognize(other, "x");
    mrcp_request_id other_define = other->send("DEFINE-GRAMMAR", {"Content-Type: application/srgs+xml",
                                                                  "Content-Id: g2"}, grammar("y"));
    message_record r;
    // The other channel's requests are answered meanwhile.
    ASSERT_TRUE(other->wait_response(other_define, k_wait_ms, &r));
    EXPECT_EQ(200, r.status_code) << r.line();
    EXPECT_TRUE(waiting->messages().empty()) << waiting->messages()[0].line();

    EXPECT_TRUE(waiting->close(2000));
    std::vector<message_record> answers = waiting->messages();
    // The held DEFINE-GRAMMAR and the GET-RESULT queued behind it, each 407, in the order they
    // were sent.
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(define, answers[0].request_id);
    EXPECT_EQ(407, answers[0].status_code) << answers[0].line();
    EXPECT_EQ(4, answers[0].completion_cause);
    EXPECT_EQ(get, answers[1].request_id);
    EXPECT_EQ(407, answers[1].status_code) << answers[1].line();
    EXPECT_TRUE(mrcphost::log_capture::instance().contains(
        "read_uri_file failed <" + grammars.url("/g.xml") + ">{cancelled!}", APT_PRIO_ERROR));
    // The close also ended the fetch thread.
    EXPECT_TRUE(wait_threads(0)) << fetch_threads() << " fetch threads";
}

// A RECOGNIZE whose grammar is being fetched: a close answers it at once and leaves no thread behind;
// an unload does not wait for the grammar server either.
TEST_F(HarkwireE2E, CloseOrUnloadDuringAGrammarFetch)
{
    e2e::silent_http_server grammars;
    start();
    // A fetch timeout of 600000 ms (ten minutes), so only the close or the unload can end the
    // fetch.
    const std::vector<std::string> headers = {"Content-Type: text/uri-list", "Fetch-Timeout: 600000"};
    mrcphost::channel* closing = open_channel("closing");
    // Taken before the fetch starts, as the thread total to come back to after the close.
    const size_t threads = proc_self::entries("/proc/self/task");
    closing->send("RECOGNIZE", headers, grammars.url("/g.xml"));
    ASSERT_TRUE(wait_threads(1));
    EXPECT_TRUE(closing->close(2000));
    std::vector<message_record> answers = closing->messages();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(407, answers[0].status_code) << answers[0].line();
    EXPECT_EQ(4, answers[0].completion_cause);
    // No fetch thread is left, and the total is back to the earlier count.
    EXPECT_TRUE(wait_threads(0, threads)) << fetch_threads() << " fetch threads";
    // The RECOGNIZE never got as far as connecting.
    EXPECT_EQ(0u, cloud_->connection_count());

    mrcphost::channel* unloading = open_channel("unloading");
    unloading->send("RECOGNIZE", headers, grammars.url("/g.xml"));
    ASSERT_TRUE(wait_threads(1));
    // The unload must not wait for the silent grammar server.
    std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    plugin_->unload();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(k_wait_ms));
    EXPECT_EQ(0u, fetch_threads());
}

TEST_F(HarkwireE2E, ServiceNotListeningOrNotConfigured)
{
    config unreachable = default_config();
    // closed_port bound a port and released it, so connecting there is expected to be refused.
    unreachable.init_path = "wss://127.0.0.1:" + std::to_string(closed_port()) + "/asr/sentence-stream";
    config missing = default_config();
    // An empty init-path leaves the service unconfigured.
    missing.init_path = "";
    for (const config& c : {unreachable, missing}) {
        SCOPED_TRACE(c.init_path);
        start(c);
        mrcphost::channel* ch = open_channel("ch1");
        mrcp_request_id req = ch->send("RECOGNIZE", {"Content-Type: application/srgs+xml", "Content-Id: <g1>"},
                                       grammar("x"));
        message_record resp;
        ASSERT_TRUE(ch->wait_response(req, k_wait_ms, &resp));
        EXPECT_EQ(421, resp.status_code);
        EXPECT_EQ(6, resp.completion_cause);
        // Each configuration gets its own load.
        plugin_.reset();
    }
    // Neither configuration reached the cloud.
    EXPECT_EQ(0u, cloud_->connection_count());
}

TEST_F(HarkwireE2E, WaveformHoldsWhatTheServiceGotAcrossRecognitions)
{
    std::string sent1, sent2;
    std::vector<char> pcm1 = speech_with_gaps(12, &sent1);
    std::vector<char> pcm2 = speech_with_gaps(15, &sent2);
    set_scripts({{"w1", fakecloud::recog_script_voice("one", sent1.size())},
                 {"w2", fakecloud::recog_script_voice("two", sent2.size())}});
    start_saving();
    mrcphost::channel* ch = open_channel("ch1");
    recognize(ch, "w1");
    ch->queue_audio(pcm1);
    wait_complete(ch);
    recognize(ch, "w2");
    ch->queue_audio(pcm2);
    wait_complete(ch);
    ASSERT_TRUE(ch->close(k_wait_ms));
    // The first connection got only the first recognition's audio.
    EXPECT_EQ(sent1, fakecloud::recog_audio(cloud_->connection(1)));
    // The channel's waveform, written at channel close, holds both recognitions' speech bytes in
    // order.
    EXPECT_EQ(sent1 + sent2, read_file(root_ + "/wave/ch1.pcm"));
    EXPECT_FALSE(exists(root_ + "/data/ch1.pcm"));
}

TEST_F(HarkwireE2E, WaveformAppendedToTheUsersFile)
{
    std::string sent;
    std::vector<char> pcm = speech_with_gaps(12, &sent);
    recog_script script;
    // EXCEEDED_SILENCE comes only once all the speech bytes have arrived, so the recording is
    // complete.
    script.send_at_start(fakecloud::recog_reply_start())
        .send_after_audio(sent.size(), fakecloud::recog_reply_event("EXCEEDED_SILENCE"));
    set_scripts({{"qa", script}});
    start_saving();
    mrcphost::channel* ch = open_channel("ch1");
    recognize(ch, "qa", false, need_qa_rule("u1"));
    ch->queue_audio(pcm);
    wait_complete(ch);
    ASSERT_TRUE(ch->close(k_wait_ms));
    // The user's file is named after the need-qa userId.
    EXPECT_EQ(sent, read_file(root_ + "/navi/u1.pcm"));
    // For 12 frames the line reads "this time write 1920 byte audio" followed by a newline.
    EXPECT_EQ("this time write " + std::to_string(sent.size()) + " byte audio\n", read_file(root_ + "/navi/u1.txt"));
    // When the user's file is written, the channel's waveform is not.
    EXPECT_FALSE(exists(root_ + "/wave/ch1.pcm"));
}

TEST_F(HarkwireE2E, TraversalUserIdKeepsTheRecording)
{
    std::string sent;
    std::vector<char> pcm = speech_with_gaps(12, &sent);
    recog_script script;
    script.send_at_start(fakecloud::recog_reply_start())
        .send_after_audio(sent.size(), fakecloud::recog_reply_event("EXCEEDED_SILENCE"));
    set_scripts({{"qa", script}});
    start_saving();
    mrcphost::channel* ch = open_channel("ch1");
    // "../evil" would leave the navi directory for root_.
    recognize(ch, "qa", false, need_qa_rule("../evil"));
    ch->queue_audio(pcm);
    wait_complete(ch);
    ASSERT_TRUE(ch->close(k_wait_ms));
    // The recording goes to the channel's waveform instead, and a warning is logged.
    EXPECT_EQ(sent, read_file(root_ + "/wave/ch1.pcm"));
    EXPECT_FALSE(exists(root_ + "/evil.pcm"));
    EXPECT_FALSE(exists(root_ + "/evil.txt"));
    EXPECT_TRUE(mrcphost::log_capture::instance().contains("is not a plain file name", APT_PRIO_WARNING));
}

TEST_F(HarkwireE2E, TwoChannelsAtOnce)
{
    std::string sent;
    // The same 25 frames go to both channels.
    std::vector<char> pcm = speech_with_gaps(25, &sent);
    set_scripts({{"alpha", fakecloud::recog_script_voice("alpha text", sent.size())},
                 {"beta", fakecloud::recog_script_voice("beta text", sent.size())}});
    start();
    mrcphost::channel* a = open_channel("cha");
    mrcphost::channel* b = open_channel("chb");
    recognize(a, "alpha");
    recognize(b, "beta");
    a->queue_audio(pcm);
    b->queue_audio(pcm);
    message_record ra = wait_complete(a);
    message_record rb = wait_complete(b);
    EXPECT_EQ(expected_nlsml("cha", "session:g-alpha", "0.52", "alpha text"), ra.body);
    EXPECT_EQ(expected_nlsml("chb", "session:g-beta", "0.52", "beta text"), rb.body);
    // Both connections got all the speech, whichever was accepted first.
    for (int id = 1; id <= 2; ++id)
        EXPECT_EQ(sent, fakecloud::recog_audio(ended_connection(id)));
}

TEST_F(HarkwireE2E, SixteenKilohertzReachesTheServiceAsEight)
{
    // One second of a 1 kHz tone at 16 kHz.
    std::vector<char> pcm(32000);
    // 16000 samples, one second at 16 kHz, 32000 bytes. The phase of 0.3 keeps samples off exact
    // zero crossings.
    for (size_t i = 0; i < 16000; ++i) {
        int16_t v = (int16_t)lround(8000.0 * sin(2.0 * M_PI * 1000.0 * i / 16000.0 + 0.3));
        pcm[2 * i] = (char)(v & 0xff);
        pcm[2 * i + 1] = (char)((v >> 8) & 0xff);
    }
    // The script expects 16000 bytes, the same second as 8000 samples at 8 kHz.
    set_scripts({{"wide", fakecloud::recog_script_voice("wide", 16000)}});
    start();
    mrcphost::channel* ch = open_channel("ch1", 16000);
    recognize(ch, "wide");
    ch->queue_audio(pcm);
    EXPECT_EQ(0, wait_complete(ch).completion_cause);
    std::string got = fakecloud::recog_audio(ended_connection(1));
    // 16000 bytes are 8000 samples, one second at 8 kHz.
    ASSERT_EQ(16000u, got.size());  // half the bytes: 8000 samples
    const int16_t* s = reinterpret_cast<const int16_t*>(got.data());
    int crossings = 0;
    // The first 100 samples are skipped, which leaves 7899 neighbouring pairs, from (100, 101) to
    // (7998, 7999).
    for (size_t i = 101; i < 8000; ++i)
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    // 1 kHz read at 8 kHz crosses zero about 2000 times a second.
    EXPECT_NEAR(2000.0 * 7899.0 / 8000.0, crossings, 60.0);
    // The START message announces the 8 kHz format.
    EXPECT_NE(std::string::npos, fakecloud::recog_start_text(cloud_->connection(1)).find("pcm8k16bit"));
}

}  // namespace

// The round-trip tests need a private network namespace, which the runner gives them, as
// round_trip_rig.h describes.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
