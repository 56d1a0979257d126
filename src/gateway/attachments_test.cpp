/*
 * Exercises the attachment store from the inside out: first the free functions that clean names
 * and check ids and types, then the store on a temporary folder, then a gateway holding such a
 * store, and last the upload and fetch routes over a local HTTP server. Store tests save through
 * one object and, where the record on disk matters, read through a second one on the same root,
 * whose index starts empty. Gateway tests put their own store in Files before anything uses it, so
 * the user's cache folder stays untouched. Each test builds its own temporary folder, so none
 * depends on another's order.
 */
#include "gateway/attachments.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "gateway/gateway.hpp"
#include "net/http_client.hpp"

namespace tovrani::gateway {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The struct starts zeroed, so a path that can't be read gives 0 and fails the comparison with
// 0700 or 0600.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask keeps the set-id and sticky bits too, so equality with 0700 also proves those are
  // clear.
  return st.st_mode & 07777;
}

// Path steps go first, with both slashes and a drive prefix counting as separators, then character
// replacement. The NUL row passes its length, 7, because a plain literal would end at the NUL;
// that byte is dropped, not turned into "_". A name equal to "meta.json" in either case gets a
// leading "_", or the upload would collide with the record stored beside it.
TEST(SafeAttachmentFilename, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"notes.md", "notes.md"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\report (final).pdf", "report (final).pdf"},
      {"D:x.txt", "x.txt"},
      {"dir/sub/", "sub"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"Ünïcødé-日本語_١٢٣.txt", "Ünïcødé-日本語_١٢٣.txt"},
      {"a<b>:c|d?*.txt", "a_b__c_d__.txt"},
      {"#$%&", "____"},
      {"emoji 😀.png", "emoji _.png"},
      {"", "attachment"},
      {".", "attachment"},
      {"..", "attachment"},
      {"dir/..", "attachment"},
      {"   ", "attachment"},
      {"\\", "attachment"},
      {"meta.json", "_meta.json"},
      {"x/META.JSON", "_META.JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeAttachmentFilename(c.in), c.want) << c.in;

  // A long name stops once it holds 180 bytes; a two-byte letter may carry it one past.
  EXPECT_EQ(safeAttachmentFilename(std::string(300, 'a')), std::string(180, 'a'));
  // The leading "x" makes the byte count odd: after 89 two-byte letters the name holds 179 bytes,
  // still under 180, so a 90th goes in whole and the result is 1 + 2 * 90 = 181. Without the "x"
  // the cut would land on exactly 180 and show nothing.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "é";
  EXPECT_EQ(safeAttachmentFilename("x" + wide).size(), 181u);
}

TEST(AttachmentIDs, FormAndCheck) {
  auto id = newAttachmentID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(ValidAttachmentID(*id)) << *id;
  EXPECT_NE(*id, *newAttachmentID());
  // One rule is broken per entry: 23 digits, 25 digits, upper-case digits, an upper-case prefix, a
  // "g" among the digits, then a bare parent step, a valid id with a path after it, and the empty
  // text. The path forms matter because an id becomes a folder name.
  for (std::string bad : {"att_0123456789abcdef0123456", "att_0123456789abcdef012345678",
                          "att_0123456789ABCDEF01234567", "ATT_0123456789abcdef01234567",
                          "att_0123456789abcdef0123456g", "..", "att_0123456789abcdef01234567/../meta.json", ""}) {
    EXPECT_FALSE(ValidAttachmentID(bad)) << bad;
  }
}

TEST(AttachmentTypes, TextAndInline) {
  EXPECT_TRUE(isTextAttachment("TEXT/Plain", "x.bin"));
  EXPECT_TRUE(isTextAttachment("application/json", "x"));
  // The generic binary type says nothing, so the extension decides. It is taken from the last path
  // element, ignoring case: "Main.GO" counts as text, while the ".md" of the folder in "x.md/blob"
  // does not.
  EXPECT_TRUE(isTextAttachment("application/octet-stream", "dir.v2/Main.GO"));
  EXPECT_FALSE(isTextAttachment("application/octet-stream", "x.md/blob"));
  EXPECT_FALSE(isTextAttachment("image/png", "x.png"));
  EXPECT_TRUE(InlineAttachmentType("image/png"));
  EXPECT_TRUE(InlineAttachmentType("IMAGE/JPEG"));
  EXPECT_FALSE(InlineAttachmentType("image/svg+xml"));
  EXPECT_FALSE(InlineAttachmentType("text/html"));
}

// Covers the record returned by a save, the files and modes it leaves, and what a later store
// accepts from disk.
TEST(AttachmentStore, SavesOnDiskAndFindsAgainAfterARestart) {
  TempDir dir;
  const std::string root = dir.path() + "/cache/tovrani/attachments";
  AttachmentStore store(root);
  EXPECT_EQ(Mode(root), 0700u);
  auto a = store.SaveBytes("# Notes\nhello\n", "up/notes.md", "application/octet-stream");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->filename, "notes.md");
  // "application/octet-stream" counts as no declared type, so the type comes from the ".md"
  // extension.
  EXPECT_EQ(a->mime_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(a->size, 14);
  EXPECT_EQ(a->sha256, base::Sha256Hex("# Notes\nhello\n"));
  EXPECT_EQ(a->storage_path, root + "/" + a->id + "/notes.md");
  EXPECT_EQ(a->status, "ready");
  EXPECT_EQ(Mode(root + "/" + a->id), 0700u);
  EXPECT_EQ(Mode(a->storage_path), 0600u);
  EXPECT_EQ(Mode(root + "/" + a->id + "/meta.json"), 0600u);
  EXPECT_EQ(*base::ReadFile(a->storage_path), "# Notes\nhello\n");

  auto meta = *base::ReadFile(root + "/" + a->id + "/meta.json");
  EXPECT_EQ(meta.back(), '}');
  std::vector<std::string> keys;
  for (const auto& k : {"\"id\"", "\"filename\"", "\"mime_type\"", "\"size\"", "\"sha256\"", "\"storage_path\"",
                        "\"created_at\"", "\"status\""}) {
    keys.push_back(k);
  }
  // Each search starts at the previous hit, so a key that moved ahead of its neighbour is not
  // found. The newline and two spaces in the pattern tie the match to an indented member, not to
  // the same word inside a value.
  std::size_t at = 0;
  for (const auto& k : keys) {
    auto pos = meta.find("\n  " + k + ": ", at);
    ASSERT_NE(pos, std::string::npos) << k << " in order in " << meta;
    at = pos;
  }

  // The declared type wins; with none, the bytes decide.
  EXPECT_EQ(store.SaveBytes("x", "a.md", "text/x-custom")->mime_type, "text/x-custom");
  // "shot" has no extension and no type is declared, which leaves the PNG signature as the only
  // source of the answer.
  EXPECT_EQ(store.SaveBytes("\x89PNG\r\n\x1A\nxxxx", "shot", "")->mime_type, "image/png");
  // One byte over the limit, 52428801 in all, is already refused.
  EXPECT_FALSE(store.SaveBytes(std::string(kMaxAttachmentBytes + 1, 'x'), "big", ""));

  // A new process finds it through meta.json; a record not "ready", or one copied from another
  // folder, is not found.
  AttachmentStore again(root);
  auto found = again.Get(a->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename, "notes.md");
  // Exact equality of a double: the time has to survive being written to JSON and read back
  // without rounding.
  EXPECT_EQ(found->created_at, a->created_at);
  auto b = store.SaveBytes("b", "b.txt", "");
  auto c = store.SaveBytes("c", "c.txt", "");
  // b keeps its own record with only the status changed; c receives a's record, whose id no longer
  // matches the folder it lies in.
  auto meta_b = *base::ReadFile(root + "/" + b->id + "/meta.json");
  ASSERT_TRUE(
      base::WriteFileAtomic(root + "/" + b->id + "/meta.json", base::ReplaceAll(meta_b, "\"ready\"", "\"pending\"")));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/" + c->id + "/meta.json", meta));
  // The first store indexed b and c as it saved them and could answer from memory, so the edited
  // files are read through a new one.
  AttachmentStore third(root);
  EXPECT_FALSE(third.Get(b->id));
  EXPECT_FALSE(third.Get(c->id));
  // A well-formed id with no folder behind it, so this is the missing record and not the malformed
  // id.
  EXPECT_FALSE(third.Get("att_000000000000000000000000"));
}

TEST(AttachmentStore, PromptContext) {
  TempDir dir;
  AttachmentStore store(dir.path() + "/att");
  auto img = store.SaveBytes("\x89PNG\r\n\x1A\nxxxx", "pic.png", "image/png");
  auto txt = store.SaveBytes("hello world", "notes.md", "");
  // The whole text is compared because a model reads it as is. Blocks follow the order of the ids,
  // not of the saves, with a blank line between. A text file's bytes follow its header; an image
  // gets the tool hint and a fixed line in their place. The 12 bytes are the 8 of the signature
  // and four "x".
  EXPECT_EQ(*store.BuildPromptContext({txt->id, img->id}),
            "[Attachment: notes.md]\nAttachment id: " + txt->id + "\nLocal file path: " + txt->storage_path +
                "\nMIME type: text/markdown; charset=utf-8\nSize: 11 bytes\n\nhello world\n\n"
                "[Attachment: pic.png]\nAttachment id: " +
                img->id + "\nLocal file path: " + img->storage_path +
                "\nMIME type: image/png\nSize: 12 bytes\n"
                "Image tool hint: inspect this image with vision_analyze using the Local file path above.\n"
                "Do not pass the display filename to vision_analyze; pass the full Local file path.\n\n"
                "Binary/non-text attachment stored server-side.");
  EXPECT_EQ(*store.BuildPromptContext({}), "");

  // Three 100,000-byte text files: 40,000 bytes of the first, the second cut to make 80,000
  // in all, nothing of the third.
  std::vector<std::string> ids;
  for (char ch : {'a', 'b', 'c'}) ids.push_back(store.SaveBytes(std::string(100000, ch), "f.txt", "")->id);
  auto ctx = store.BuildPromptContext(ids);
  ASSERT_TRUE(ctx);
  // Headers count towards the 80,000. The first block is its header plus 40,000 bytes of text, so
  // the second, header included, has less than 40,000 left.
  EXPECT_EQ(ctx->size(), 80000u + 2);  // the blank line between the blocks is not counted
  EXPECT_NE(ctx->find(std::string(40000, 'a')), std::string::npos);
  EXPECT_EQ(ctx->find(std::string(40001, 'a')), std::string::npos);
  EXPECT_NE(ctx->find("\n\n[Attachment: f.txt]\nAttachment id: " + ids[1]), std::string::npos);
  // The third file loses its header as well as its text, so its id must not appear either.
  EXPECT_EQ(ctx->find(ids[2]), std::string::npos);
  EXPECT_EQ(ctx->find("cccc"), std::string::npos);

  // One unknown id fails the whole call, naming it; a text file whose bytes are gone reads
  // as binary.
  auto bad = store.BuildPromptContext({txt->id, "att_ffffffffffffffffffffffff", img->id});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "attachment not found: att_ffffffffffffffffffffffff");
  // Only the bytes go; the record stays, so the id is still known and the call succeeds.
  fs::remove(txt->storage_path);
  EXPECT_NE(store.BuildPromptContext({txt->id})->find("\n\nBinary/non-text attachment stored server-side."),
            std::string::npos);
}

// A stored record that points outside its folder is never followed.
TEST(AttachmentStore, StoredPathStaysInsideItsFolder) {
  TempDir dir;
  const std::string root = dir.path() + "/att";
  AttachmentStore store(root);
  auto a = store.SaveBytes("mine", "a.txt", "");
  const std::string secret = dir.File("secret.txt", "do not read");
  auto meta = *base::ReadFile(root + "/" + a->id + "/meta.json");
  // Two ways out are set up at once: the record's path names a file outside the folder, and a link
  // with that file's name lies inside it. Reducing the path to its last element would defeat the
  // first but still follow the link to the same bytes.
  meta = base::ReplaceAll(meta, a->storage_path, secret);
  ASSERT_TRUE(base::WriteFileAtomic(root + "/" + a->id + "/meta.json", meta));
  fs::create_symlink(secret, root + "/" + a->id + "/secret.txt");
  // A new store, since the first holds the unedited record in its index.
  AttachmentStore fresh(root);
  auto ctx = fresh.BuildPromptContext({a->id});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->find("do not read"), std::string::npos) << *ctx;
}

TEST(Gateway, ImageAttachmentsBecomeTheTurnsArtifactRecords) {
  TempDir dir;
  Gateway g;
  g.Attachments.Files = std::make_shared<AttachmentStore>(dir.path() + "/att");
  auto img = g.Attachments.Files->SaveBytes("GIF89a...", "x.gif", "");
  auto txt = g.Attachments.Files->SaveBytes("t", "t.txt", "");
  const std::vector<Json> want = {
      Json{{"id", img->id}, {"mime", "image/gif"}, {"filename", "x.gif"}, {"role", "user"}}};
  // Text files and unknown ids are skipped without an error, unlike in BuildPromptContext, where
  // one unknown id fails the call.
  EXPECT_EQ(g.Attachments.userImageArtifacts({txt->id, "att_ffffffffffffffffffffffff", img->id}), want);
  EXPECT_TRUE(g.Attachments.userImageArtifacts({txt->id}).empty());
  EXPECT_TRUE(g.Attachments.userImageArtifacts({}).empty());

  auto bytes = g.Attachments.AttachmentBytes(img->id);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->data, "GIF89a...");
  EXPECT_EQ(bytes->mime_type, "image/gif");
  EXPECT_EQ(g.Attachments.AttachmentBytes("att_ffffffffffffffffffffffff").error().Message(),
            "attachment not found: att_ffffffffffffffffffffffff");
  auto block = g.Attachments.IngestInboundAttachment("from a chat app", "in.txt", "text/plain");
  ASSERT_TRUE(block);
  // The id is random, so the comparison stops at its prefix.
  EXPECT_TRUE(base::HasPrefix(*block, "[Attachment: in.txt]\nAttachment id: att_")) << *block;
}

struct Reply {
  int status = 0;
  std::string body;
  net::Header header;
};

// The upload and fetch routes over real HTTP.
struct Served {
  // The folder is declared before the gateway, so it is destroyed after it and outlives the server
  // that uses it.
  TempDir dir;
  Gateway g;
  std::string url;
  Served() {
    g.Attachments.Files = std::make_shared<AttachmentStore>(dir.path() + "/att");
    // Port 0 lets the system choose a free port; Start returns the address to call.
    url = *g.Start("127.0.0.1:0");
  }
  // A request that gets no reply comes back as status -1 with the error text as its body, so a
  // status check fails and can show why.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.body = body;
    for (auto& [k, v] : headers) req.header.Set(k, v);
    net::Client c;
    auto r = c.Do(base::Context::Background(), req);
    if (!r) return {-1, r.error().Message(), {}};
    auto b = r->ReadAll();
    return {r->status, b ? *b : "", r->header};
  }
  // Builds the form by hand, with an ordinary field before the file. An empty type leaves the
  // part's Content-Type line out altogether. The name is pasted in raw, so a caller can send
  // escapes, and the bytes must not contain the boundary "--XyZ" at the start of a line.
  Reply Upload(const std::string& name, const std::string& type, const std::string& bytes) {
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\ns-1\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"" +
        name + "\"\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n" + bytes + "\r\n--XyZ--\r\n";
    return Do("POST", "/api/attachments", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
};

TEST(AttachmentRoutes, UploadAndFetch) {
  Served s;
  auto up = s.Upload("pic.png", "image/png", "\x89PNG\r\n\x1A\n0123456789");
  ASSERT_EQ(up.status, 200) << up.body;
  auto reply = base::json::Parse(up.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  const std::string id = (*reply)["attachment"]["id"];
  // Checked on the raw text, because the order of the keys does not show in lookups on the parsed
  // reply.
  EXPECT_TRUE(base::HasPrefix(up.body, "{\"attachment\":{\"id\":\"att_")) << up.body;

  auto got = s.Do("GET", "/api/attachments/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "\x89PNG\r\n\x1A\n0123456789");
  EXPECT_EQ(got.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(got.header.Get("Content-Disposition"), "inline; filename=\"pic.png\"");
  EXPECT_EQ(got.header.Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, max-age=86400");
  const std::string etag = got.header.Get("ETag");
  EXPECT_EQ(etag, "\"" + base::Sha256Hex("\x89PNG\r\n\x1A\n0123456789") + "\"");
  EXPECT_FALSE(got.header.Get("Last-Modified").empty());

  EXPECT_EQ(s.Do("GET", "/api/attachments/" + id, "", {{"If-None-Match", etag}}).status, 304);
  // Both ends of the range are included and the signature fills bytes 0 to 7, so 8-11 gives the
  // first four digits.
  auto part = s.Do("GET", "/api/attachments/" + id, "", {{"Range", "bytes=8-11"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123");

  // An SVG is an image by type yet must be offered as a download, since its script would run if
  // shown inline.
  auto svg = s.Upload("x.svg", "", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  const std::string svg_id = (*base::json::Parse(svg.body))["attachment"]["id"];
  auto svg_got = s.Do("GET", "/api/attachments/" + svg_id);
  EXPECT_EQ(svg_got.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg_got.header.Get("Content-Disposition"), "attachment; filename=\"x.svg\"");
  EXPECT_EQ(svg_got.header.Get("Content-Security-Policy"), "sandbox");

  // The name is sent as we\"ird, a control byte and .txt. Reading the form turns the escaped quote
  // into a plain one; the quote and the control byte then become one "_" each, so neither can
  // break the header.
  auto odd = s.Upload("we\\\"ird\x01.txt", "text/plain", "x");
  const std::string odd_id = (*base::json::Parse(odd.body))["attachment"]["id"];
  EXPECT_EQ(s.Do("GET", "/api/attachments/" + odd_id).header.Get("Content-Disposition"),
            "attachment; filename=\"we_ird_.txt\"");

  // Bytes removed by a cache cleaner.
  fs::remove(s.dir.path() + "/att/" + id + "/pic.png");
  auto gone = s.Do("GET", "/api/attachments/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "attachment bytes are gone (the OS may have cleaned the cache dir)\n");
}

// A file larger than the form's memory waits on disk and is copied in pieces: the stored bytes,
// their digest and the type sniffed from their start are the upload's, and nothing of the wait
// stays in the store's folder.
TEST(AttachmentRoutes, ALargeUploadIsStoredWhole) {
  Served s;
  std::string bytes = "%PDF-1.7\n";
  // Grows to at least 3 * 262144 + 7 = 786439 bytes, past the form's memory. The numbers keep
  // changing, so a piece lost, repeated or out of order would alter the digest.
  for (int i = 0; bytes.size() < static_cast<std::size_t>(kUploadFormMemory) * 3 + 7; ++i) {
    bytes += std::to_string(i * 7919) + ",";
  }
  auto up = s.Upload("report", "", bytes);
  ASSERT_EQ(up.status, 200) << up.body;
  auto reply = base::json::Parse(up.body);
  ASSERT_TRUE(reply);
  const auto& a = (*reply)["attachment"];
  EXPECT_EQ(a["size"], bytes.size());
  EXPECT_EQ(a["sha256"], base::Sha256Hex(bytes));
  EXPECT_EQ(a["mime_type"], "application/pdf");
  auto got = s.Do("GET", "/api/attachments/" + a["id"].get<std::string>());
  EXPECT_EQ(got.status, 200);
  // Compared outside EXPECT_EQ so that a failure prints a size and not the whole file.
  EXPECT_TRUE(got.body == bytes) << got.body.size();
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(s.dir.path() + "/att")) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{a["id"].get<std::string>()});
}

TEST(AttachmentRoutes, Refusals) {
  Served s;
  // A folder with an upper-case id really exists, so its 404 comes from the check of the id's form
  // and not from a missing folder.
  fs::create_directories(s.dir.path() + "/att/att_ABCDEF0123456789abcdef01");
  const std::string id = s.g.Attachments.Files->SaveBytes("x", "x.txt", "")->id;
  // An empty type sends no Content-Type header; an empty text leaves the reply's body unchecked,
  // for rows where only the status matters.
  struct Case {
    std::string method, path, body, type;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/api/attachments", "", "", 405, "POST only\n"},
      {"POST", "/api/attachments/att_0123456789abcdef01234567", "", "", 405, "GET only\n"},
      {"POST", "/api/attachments", "{}", "application/json", 400, "multipart form field \"file\" required\n"},
      {"POST", "/api/attachments", "--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--b--\r\n",
       "multipart/form-data; boundary=b", 400, "multipart form field \"file\" required\n"},
      {"GET", "/api/attachments/att_ABCDEF0123456789abcdef01", "", "", 404, "no such attachment\n"},
      {"GET", "/api/attachments/att_0123456789abcdef01234567", "", "", 404, "no such attachment\n"},
      // Paths with parent steps are cleaned (a redirect the client follows) and never reach a file.
      {"GET", "/api/attachments/..%2fatt%2fmeta.json", "", "", 404, ""},
      {"GET", "/api/attachments/%2e%2e", "", "", 404, ""},
      {"GET", "/api/attachments/" + id + "/../meta.json", "", "", 404, "no such attachment\n"},
      {"GET", "/api/attachments/" + id + "%2fmeta.json", "", "", 404, "no such attachment\n"},
      {"GET", "/api/attachments/", "", "", 404, "no such attachment\n"},
  };
  for (const auto& c : cases) {
    auto got = s.Do(c.method, c.path, c.body,
                    c.type.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                   : std::vector<std::pair<std::string, std::string>>{{"Content-Type", c.type}});
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    if (!c.text.empty()) {
      EXPECT_EQ(got.body, c.text) << c.method << " " << c.path;
    }
    // "sha256" is a key of meta.json, so finding it in a reply would mean a record had leaked.
    EXPECT_EQ(got.body.find("sha256"), std::string::npos) << c.path;
  }
}

}  // namespace
}  // namespace tovrani::gateway
