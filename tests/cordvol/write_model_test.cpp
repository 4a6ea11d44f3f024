// Model test: seeded random sequences of file and path operations, on several open
// records that often share one file, run through cordvol and through an in-memory model
// of the tree; every result must be the one the model
// predicts, and after each sequence the unmounted image must pass fsck.fat -n and hold,
// as mtools reads it, exactly the model's names and bytes.
//
// Options after the test's own: --ops N (operations per FAT type), --seed S (first
// seed). A failure prints the seed and the operation so that the run can be replayed.
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/cordvol/writecases.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Plays seeded random steps against a mounted volume and a map from path to node, and stops at the
// first result that differs. Each step picks one of three records, draws an operation, works out
// the expected outcome from the map, and changes the map only when the operation should succeed.
// Open records carry the map's key of their file, so a rename has to rewrite those keys along with
// the tree. After a sequence the records are closed and the volume is unmounted before the image
// is checked with outside tools. The random draws follow from the seed, so adding or reordering
// one changes what a seed replays.
u32 optionOr(const char* name, u32 fallback) {
    const std::vector<std::string> argv = ::testing::internal::GetArgvs();
    // Starts after the program name and needs a value behind the option: a trailing "--ops" alone
    // gives the fallback. Base 0 also takes hexadecimal, so "0x10" is 16.
    for (size_t i = 1; i + 1 < argv.size(); i++)
        if (argv[i] == name)
            return (u32)strtoul(argv[i + 1].c_str(), nullptr, 0);
    return fallback;
}

// A 64-bit linear congruential generator. The shift by 33 drops the low bits, which repeat soonest
// in such a generator, and leaves 31 bits.
struct Rng {
    u64 state;
    u32 next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (u32)(state >> 33);
    }
    // A bound of 0 gives 0 and draws nothing, so the state does not move.
    u32 below(u32 n) { return n ? next() % n : 0; }
};

// The model: every path (no trailing '/', "" the root) with its kind and bytes.
struct Node {
    bool isDir;
    std::vector<u8> bytes;
};
using Tree = std::map<std::string, Node>;

// "/a/b" gives "/a", and "/a" gives "", the key of the root. The path must contain a slash;
// without one the whole string comes back.
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return path.substr(0, slash);
}
// Folds ASCII letters only, which is enough for the names in kNames.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}
// The path as names are stored: each name without leading spaces and without trailing
// spaces and dots, the model's own rule.
std::string normal(const std::string& path) {
    std::string out, part;
    // Runs one step past the end so that the last name is finished like the others. For "/Sub Dir/
    // x ." the parts are "", "Sub Dir" and " x .", and the result is "/Sub Dir/x".
    for (size_t i = 0; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') {
            part += path[i];
            continue;
        }
        if (part != "." && part != "..") {
            while (!part.empty() && (part.back() == ' ' || part.back() == '.'))
                part.pop_back();
            // A name of nothing but spaces has no first other character and is erased whole.
            part.erase(0, part.find_first_not_of(' ') == std::string::npos
                              ? part.size()
                              : part.find_first_not_of(' '));
        }
        // The empty part before a leading slash ends at i = 0 and adds nothing, so the result has
        // one leading slash and not two.
        out += (i ? "/" : "") + part;
        part.clear();
    }
    return out;
}
// FAT names compare without case and by their stored form: the model's key of a path.
const Node* find(const Tree& t, const std::string& path, std::string* actual = nullptr) {
    // A scan of the whole map, since keys keep the case they were created with. The caller's
    // string receives that stored spelling and is left alone when nothing matches. The returned
    // pointer holds until the node is erased.
    for (const auto& [k, v] : t)
        if (lower(k) == lower(normal(path))) {
            if (actual)
                *actual = k;
            return &v;
        }
    return nullptr;
}
bool hasChildren(const Tree& t, const std::string& dir) {
    // The slash keeps a sibling that merely starts with the same letters from counting as a child.
    // For the root the prefix is "/", which matches any other key.
    const std::string prefix = lower(dir) + "/";
    for (const auto& [k, v] : t)
        if (lower(k).compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// A short list on purpose of collisions: random paths soon meet existing entries, and so reach the
// EEXIST, EISDIR and EBUSY cases.
const char* const kNames[] = {"a.txt",
                              "B.BIN",
                              "Long File Name One.txt",
                              "another long name.dat",
                              "x",
                              "MiXeD Case",
                              "data.bin",
                              "Sub Dir",
                              "deep",
                              "n.o.dots"};

struct Sequence {
    FatPartition* p;
    Tree tree;
    Rng rng;
    u32 bpc;
    // Several open records, now and then of one file: they must agree about its size and
    // chain whatever each of them does.
    struct Record {
        FatFile file;
        bool open = false;
        bool append = false;
        std::string path; // the model's key
        // Followed for records without append only; an append record writes at the end and leaves
        // this at 0.
        u32 position = 0;
    };
    static constexpr u32 RECORDS = 3;
    Record records[RECORDS];
    // Points into the object itself, so a Sequence must not be copied or moved: the copy would
    // work on the records of the original.
    Record* r = &records[0]; // the record the step works with
    std::string last;        // the operation under way, for failure messages

    // A directory at most two levels down, so that files stay many and trees shallow.
    std::string randomDir() {
        // The root has to be in the tree, or the list is empty and the index below is out of
        // range. "/a/b" with two slashes still qualifies, "/a/b/c" does not.
        std::vector<std::string> dirs;
        for (const auto& [k, v] : tree)
            if (v.isDir && std::count(k.begin(), k.end(), '/') < 3)
                dirs.push_back(k);
        return dirs[rng.below((u32)dirs.size())];
    }
    std::string randomPath() {
        // Now and then under a missing directory or a file.
        std::string base = randomDir();
        if (rng.below(20) == 0)
            base += "/missing";
        std::string name = kNames[rng.below(sizeof kNames / sizeof kNames[0])];
        // Now and then spelled otherwise: in upper case, or with spaces and dots that the
        // stored name drops.
        switch (rng.below(12)) {
        case 0:
            for (char& c : name)
                c = (char)toupper((unsigned char)c);
            break;
        case 1:
            name += ".";
            break;
        case 2:
            name = " " + name + " ";
            break;
        default:
            break;
        }
        return base + "/" + name;
    }
    // The root is left out, so it is never opened, renamed or unlinked. On an empty volume a
    // random path stands in, which is how the ENOENT cases come about.
    std::string existingPath() {
        std::vector<std::string> all;
        for (const auto& [k, v] : tree)
            if (!k.empty())
                all.push_back(k);
        if (all.empty())
            return randomPath();
        return all[rng.below((u32)all.size())];
    }
    std::vector<u8> data(u32 n) {
        std::vector<u8> v(n);
        const u32 seed = rng.next();
        // The term with 131 repeats every 256 bytes, so alone it would make all 512-byte blocks
        // alike. Adding i >> 9 raises each block by one over the block before, and a sector
        // written to the neighbouring place shows.
        for (u32 i = 0; i < n; i++)
            v[i] = (u8)(seed + i * 131 + (i >> 9));
        return v;
    }
    u32 randomLength() {
        switch (rng.below(4)) {
        case 0:
            return rng.below(40);
        case 1:
            return rng.below(bpc + 2);
        case 2:
            // One byte short of, exactly at, or one byte past one to three clusters: with
            // 1024-byte clusters 1023, 1024, 1025 and so on up to 3073.
            return bpc * (1 + rng.below(3)) + rng.below(3) - 1;
        default:
            return rng.below(4 * bpc);
        }
    }
    // Valid only while the current record is open. The index operator would quietly add an empty
    // file for a key that is not in the tree.
    Node& openNode() { return tree[r->path]; }
    // Whether another record than the current one holds the file.
    bool heldByOther(const std::string& key) {
        for (const Record& rec : records)
            if (&rec != r && rec.open && rec.path == key)
                return true;
        return false;
    }
    bool heldOpen(const std::string& key) {
        for (const Record& rec : records)
            if (rec.open && rec.path == key)
                return true;
        return false;
    }
    // Every open record agrees with the model about its file's size.
    void checkRecords() {
        for (const Record& rec : records) {
            if (rec.open) {
                ASSERT_EQ(rec.file.size, tree[rec.path].bytes.size())
                    << "a record of " << rec.path << " after " << last;
            }
        }
    }

    void close() {
        if (!r->open)
            return;
        last = "close " + r->path;
        ASSERT_EQ(FAT_close(&r->file), 0) << last;
        r->open = false;
    }
    void open(bool append) {
        // The record is reused, so whatever it held is closed first; a refused open then leaves it
        // closed.
        close();
        std::string path = rng.below(3) ? existingPath() : randomPath();
        // Often a file another record holds.
        const Record& other = records[rng.below(RECORDS)];
        if (other.open && rng.below(2))
            path = other.path;
        // Append and truncate are never combined.
        const bool trunc = !append && rng.below(4) == 0;
        last = std::string(append ? "open-append " : trunc ? "open-trunc " : "open ") + path;
        int flags = FAT_O_RDWR | FAT_O_CREAT;
        if (append)
            flags |= FAT_O_APPEND;
        if (trunc)
            flags |= FAT_O_TRUNC;
        std::string key;
        const Node* n = find(tree, path, &key);
        const Node* parent = find(tree, parentOf(path));
        const intptr_t h = FAT_open(&r->file, p, path.c_str(), flags);
        if (n && n->isDir) {
            ASSERT_EQ(h, -1) << last;
            ASSERT_EQ(lastError(), FATERR_EISDIR) << last;
            return;
        }
        // Opening under a missing parent is expected to give ENOTDIR, not ENOENT, as for mkdir and
        // rename below.
        if (!n && (!parent || !parent->isDir)) {
            ASSERT_EQ(h, -1) << last;
            ASSERT_EQ(lastError(), FATERR_ENOTDIR) << last;
            return;
        }
        // A truncating open of a file another record holds (and that owns clusters) is
        // refused: that record would go on with the freed chain.
        if (trunc && n && !n->bytes.empty() && heldByOther(key)) {
            ASSERT_EQ(h, -1) << last;
            ASSERT_EQ(lastError(), FATERR_EBUSY) << last;
            return;
        }
        ASSERT_EQ(h, (intptr_t)&r->file) << last;
        if (!n) {
            // Stored without the spaces and dots the volume drops, so that the final comparison
            // with mtools finds the same name.
            key = normal(path);
            tree[key] = Node{false, {}};
        }
        if (trunc)
            tree[key].bytes.clear();
        r->open = true;
        r->append = append;
        r->path = key;
        r->position = 0;
        ASSERT_EQ(r->file.size, openNode().bytes.size()) << last;
    }
    void write() {
        // With nothing open the step becomes an open, so opens happen more often than their share
        // in step() suggests.
        if (!r->open)
            return open(false);
        std::vector<u8>& bytes = openNode().bytes;
        if (!r->append && rng.below(2)) {
            // Up to two clusters past the end, so that some writes leave a gap. Without a seek the
            // write goes to the tracked position, which checks that cordvol has kept the same one.
            r->position = rng.below((u32)bytes.size() + 2 * bpc + 1);
            ASSERT_EQ(FAT_seek(&r->file, (int)r->position, SEEK_SET), (int)r->position);
        }
        const std::vector<u8> d = data(randomLength());
        last = "write " + std::to_string(d.size()) + " at " +
               (r->append ? "end" : std::to_string(r->position)) + " of " + r->path;
        ASSERT_EQ(FAT_write(&r->file, (const char*)d.data(), d.size()), (int)d.size()) << last;
        // A write of no bytes must not extend the file, even when the position lies past its end.
        if (d.empty())
            return;
        const u32 at = r->append ? (u32)bytes.size() : r->position;
        // The gap reads as zeros: with 100 bytes in the file, 50 bytes written at 300 make 350,
        // and bytes 100 to 299 are 0.
        if (at + d.size() > bytes.size())
            bytes.resize(at + d.size(), 0);
        std::copy(d.begin(), d.end(), bytes.begin() + at);
        if (!r->append)
            r->position += (u32)d.size();
        ASSERT_EQ(r->file.size, bytes.size()) << last;
    }
    void truncate() {
        if (!r->open)
            return open(false);
        std::vector<u8>& bytes = openNode().bytes;
        // Shrinks or grows, by up to two clusters, with zeros in the grown part. The position
        // stays where it was, so a later write may start past the new end.
        const u32 n = rng.below((u32)bytes.size() + 2 * bpc + 1);
        last = "truncate " + r->path + " to " + std::to_string(n);
        ASSERT_EQ(FAT_ftruncate(&r->file, (int)n), 0) << last;
        bytes.resize(n, 0);
    }
    void readBack() {
        if (!r->open)
            return;
        const std::vector<u8>& bytes = openNode().bytes;
        last = "read back " + r->path;
        // Eight bytes more than the model holds, so that a read running past the end returns too
        // much and fails the comparison.
        std::vector<u8> got(bytes.size() + 8);
        ASSERT_EQ(FAT_seek(&r->file, 0, SEEK_SET), 0) << last;
        const int n = FAT_read(&r->file, (char*)got.data(), got.size());
        got.resize(n < 0 ? 0 : (size_t)n);
        ASSERT_EQ(got, bytes) << last;
        // Puts the position back, since the next write may come without a seek and is expected
        // there.
        ASSERT_EQ(FAT_seek(&r->file, (int)r->position, SEEK_SET), (int)r->position) << last;
    }
    void mkdir() {
        const std::string path = randomPath();
        last = "mkdir " + path;
        const Node* parent = find(tree, parentOf(path));
        const int result = FAT_mkdir(p, path.c_str());
        if (find(tree, path)) {
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_EEXIST) << last;
        } else if (!parent || !parent->isDir) {
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_ENOTDIR) << last;
        } else {
            ASSERT_EQ(result, 0) << last;
            tree[normal(path)] = Node{true, {}};
        }
    }
    void unlink() {
        const std::string path = existingPath();
        last = "unlink " + path;
        std::string key;
        const Node* n = find(tree, path, &key);
        const int result = FAT_unlink(p, path.c_str());
        if (!n) {
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_ENOENT) << last;
        } else if (n->isDir && hasChildren(tree, key)) {
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_EPERM) << last;
        } else if (heldOpen(key)) {
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_EBUSY) << last;
        } else {
            ASSERT_EQ(result, 0) << last;
            tree.erase(key);
        }
    }
    void rename() {
        const std::string from = existingPath();
        const std::string to = randomPath();
        last = "rename " + from + " -> " + to;
        std::string key;
        const Node* n = find(tree, from, &key);
        const Node* parent = find(tree, parentOf(to));
        const int result = FAT_rename(p, from.c_str(), to.c_str());
        // With the slash at its end this matches what lies below the entry but not the entry
        // itself, so it serves both the test for a move into itself and the walk below.
        const std::string lk = lower(key) + "/";
        if (!n) {
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_ENOENT) << last;
        } else if (std::string toKey; find(tree, to, &toKey) && toKey != key) {
            // A new name that is the entry's own in another case renames it.
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_EEXIST) << last;
        } else if (!parent || !parent->isDir) {
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_ENOTDIR) << last;
        } else if (n->isDir && lower(normal(to)).compare(0, lk.size(), lk) == 0) {
            ASSERT_EQ(result, -1) << last;
            ASSERT_EQ(lastError(), FATERR_EINVAL) << last;
        } else {
            ASSERT_EQ(result, 0) << last;
            // Collected apart and inserted after the walk; a new key put into the tree at once
            // could sort behind the iterator and be moved a second time.
            Tree moved;
            for (auto it = tree.begin(); it != tree.end();) {
                const std::string lkk = lower(it->first);
                if (lkk == lower(key) || lkk.compare(0, lk.size(), lk) == 0) {
                    // Moves a whole branch by swapping the front of each key: for "/x" renamed to
                    // "/deep", "/x/a.txt" keeps its tail "/a.txt" and becomes "/deep/a.txt".
                    const std::string newKey = normal(to) + it->first.substr(key.size());
                    // An open file may be renamed, unlike unlinked. Its records go on under the
                    // new key, and later writes through them must reach the moved file.
                    for (Record& rec : records)
                        if (rec.open && it->first == rec.path)
                            rec.path = newKey;
                    moved[newKey] = it->second;
                    it = tree.erase(it);
                } else {
                    ++it;
                }
            }
            tree.insert(moved.begin(), moved.end());
        }
    }
    void closeAll() {
        for (Record& rec : records) {
            // close() works on the current record, so each one is made current in turn.
            r = &rec;
            close();
        }
    }
    void step() {
        r = &records[rng.below(RECORDS)];
        // Out of 100 draws: 12 open, 4 open for append, 40 write, 8 truncate, 10 read back, 6
        // close, 6 mkdir, 8 rename and 6 unlink. Moving a limit changes what every seed replays.
        const u32 pick = rng.below(100);
        if (pick < 12)
            open(false);
        else if (pick < 16)
            open(true);
        else if (pick < 56)
            write();
        else if (pick < 64)
            truncate();
        else if (pick < 74)
            readBack();
        else if (pick < 80)
            close();
        else if (pick < 86)
            mkdir();
        else if (pick < 94)
            rename();
        else
            unlink();
    }
};

// The options must begin with "-F " and two digits, because the test names are cut from there.
const Volume kModelVolumes[] = {
    {"-F 12 -s 2 -f 1", 4u << 20},
    {"-F 16 -s 1 -f 1", 8u << 20},
    {"-F 32 -s 1 -f 1", 34u << 20},
};

// Each sequence starts on a fresh image, so the default of 1200 operations runs three of them,
// with seeds 1, 2 and 3.
enum : u32 { OPS_PER_SEQUENCE = 400 };

class ModelTest : public ScratchImageTest<::testing::TestWithParam<Volume>> {};

// The image against the model: fsck, every directory's names, every file's bytes.
void checkImage(const std::string& img, const Tree& tree) {
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    for (const auto& [path, node] : tree) {
        if (node.isDir) {
            std::set<std::string> expected;
            const std::string prefix = path + "/";
            // Takes direct children only, those with no further slash after the prefix: for
            // "/deep" that is "/deep/x" but not "/deep/x/a.txt".
            for (const auto& [k, v] : tree)
                if (k.compare(0, prefix.size(), prefix) == 0 &&
                    k.find('/', prefix.size()) == std::string::npos)
                    expected.insert(k.substr(prefix.size()) + (v.isDir ? "/" : ""));
            bool ok = false;
            const std::vector<std::string> seen = mtoolsList(img, path.empty() ? "/" : path, &ok);
            ASSERT_TRUE(ok) << path;
            EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected) << path;
            // The set above swallows duplicates; the plain count reveals a name listed twice.
            EXPECT_EQ(seen.size(), expected.size()) << path;
        } else {
            std::vector<u8> bytes;
            ASSERT_TRUE(mtoolsRead(img, path, &bytes)) << path;
            EXPECT_EQ(bytes.size(), node.bytes.size()) << path;
            EXPECT_TRUE(bytes == node.bytes) << path;
        }
    }
}

TEST_P(ModelTest, RandomSequencesMatchTheModel) {
    const u32 ops = optionOr("--ops", 1200);
    const u32 firstSeed = optionOr("--seed", 1);
    u32 done = 0;
    for (u32 seed = firstSeed; done < ops; seed++) {
        // The last sequence may be shorter. The trace prints its own count, so replaying with that
        // seed and count runs just this sequence.
        const u32 count = std::min<u32>(OPS_PER_SEQUENCE, ops - done);
        SCOPED_TRACE("replay: --seed " + std::to_string(seed) + " --ops " + std::to_string(count) +
                     " on " + GetParam().options);
        ASSERT_TRUE(mkfsImage(img, GetParam().bytes, GetParam().options));
        static Sequence s;
        // Destroyed and built again in place, because r points into the object and an assignment
        // would copy the pointer and stale records. The empty parentheses also zero the FatFile
        // members, which have no initialisers here.
        s.~Sequence();
        new (&s) Sequence();
        s.p = mountImage(0, img);
        ASSERT_NE(s.p, nullptr);
        s.bpc = s.p->bytesPerCluster;
        s.rng.state = seed * 0x9E3779B97F4A7C15ull + 7;
        // Must be there before the first step, since randomDir() expects at least one directory.
        s.tree[""] = Node{true, {}};
        for (u32 i = 0; i < count; i++) {
            // An ASSERT inside step() only returns from the member function that holds it; this
            // wrapper is what stops the test.
            ASSERT_NO_FATAL_FAILURE(s.step()) << "operation " << i << ": " << s.last;
            ASSERT_NO_FATAL_FAILURE(s.checkRecords()) << "operation " << i << ": " << s.last;
            if (HasFailure())
                FAIL() << "operation " << i << ": " << s.last;
        }
        // Closes the files while the volume is still mounted; the image is read by the outside
        // tools only after the unmount.
        ASSERT_NO_FATAL_FAILURE(s.closeAll());
        FAT_partition_destructor(s.p);
        imagedev_close(0);
        checkImage(img, s.tree);
        if (HasFailure())
            return;
        done += count;
    }
}

INSTANTIATE_TEST_SUITE_P(EachFatType, ModelTest, ::testing::ValuesIn(kModelVolumes),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             // Skips "-F " and takes the next two characters: "-F 12 -s 2 -f 1"
                             // gives the name FAT12.
                             return std::string("FAT") + (info.param.options + 3)[0] +
                                    (info.param.options + 3)[1];
                         });

} // namespace
