// The fatimg tool against mtools: listings, file bytes, stat lines and created files on
// images made by mkfs.fat (bare, partitioned, 4096-byte sectors), and its answers to
// missing paths, bad usage and images that hold no FAT volume.
#include <gtest/gtest.h>

#include "cordvol/directory.h"
#include "cordvol/fat.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// The tests start the built program through a shell instead of calling its functions, so what they
// check is the exit status, standard output and standard error of a finished process. The
// directory comes from the build through KRVN_HOST_BIN.
const std::string kTool = std::string(KRVN_HOST_BIN) + "/fatimg";

using ToolRun = Captured;

// The tool's own path is quoted here, but args goes into the shell command as it stands so that it
// can hold several words. A caller must therefore put every path that may contain spaces, a * or
// other shell characters through q().
ToolRun run(const std::string& dir, const std::string& args) {
    return runCaptured(shQuote(kTool) + " " + args, dir);
}

// A test first makes a FAT volume with mkfsImage and then calls fill() on it. Where the volume
// sits in a partition, fill() works on a separate part.img, which dd then copies into the disk
// image img.
class FatimgTest : public ScratchImageTest<> {
  protected:
    std::string q(const std::string& s) { return shQuote(s); }
    // Puts the same tree on whatever volume the image holds: /A Long Name.txt and /DATED.TXT of 3
    // bytes, /sub/big.bin of 300000 bytes, a file with a non-ASCII name in /sub, and the empty
    // folder /sub/deeper. Tests rely on these names, sizes and contents. It returns void because
    // the ASSERT macros leave a function by a plain return.
    void fill(const std::string& image) {
        const std::string i = " -i " + q(image) + " ";
        ASSERT_TRUE(writeFile(dir + "/small", std::vector<u8>{'h', 'i', '\n'}));
        std::vector<u8> big(300000);
        // k * 7 alone repeats every 256 bytes, which would make all sectors equal. The k / 251
        // term shifts the pattern, so byte 0 is 0 but byte 512 is 3584 + 2 cut to 8 bits, which is
        // 2. A sector read from the wrong place then shows up in the comparison.
        for (size_t k = 0; k < big.size(); k++)
            big[k] = (u8)(k * 7 + k / 251);
        ASSERT_TRUE(writeFile(dir + "/big", big));
        // The order matters: ::sub has to exist before ::sub/deeper can be made in it, and before
        // the copies into it below.
        ASSERT_TRUE(mtool("mmd" + i + "::sub ::sub/deeper"));
        ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/small") + " " + q("::A Long Name.txt")));
        ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/big") + " ::sub/big.bin"));
        // The name is given as UTF-8 bytes, while long names are stored on the volume in UTF-16,
        // so listing or opening this file takes a conversion between the two.
        ASSERT_TRUE(
            mtool("mcopy" + i + q(dir + "/small") + " " + q("::sub/\xCE\xB1\xCE\xB2\xCE\xB3.txt")));
        // The time is set only now, after the earlier copies, and reaches the volume through mcopy
        // -m, which keeps a file's modification time. FAT stores local time without a zone, so
        // both commands run with TZ=UTC. The seconds are even because FAT counts them in steps of
        // two; 13 would not come back as 13.
        ASSERT_TRUE(sh("TZ=UTC touch -d '2022-07-08 09:10:12' " + q(dir + "/small")));
        ASSERT_TRUE(sh("TZ=UTC " MTOOLS_ENV "mcopy -m" + i + q(dir + "/small") + " ::DATED.TXT"));
    }
};

TEST_F(FatimgTest, ReadsWhatMtoolsWrote) {
    // The cluster count decides the FAT type, so size and options must fit together. 34 MiB with
    // one 512-byte sector per cluster is 69632 sectors, which leaves more than the 65525 clusters
    // FAT32 needs once the tables are taken off. 24 MiB in 4096-byte sectors is 6144 clusters at
    // most, still above the 4085 where FAT16 begins.
    const struct {
        const char* options;
        u64 bytes;
    } volumes[] = {{"-F 12", 2u << 20},
                   {"-F 16 -s 1", 6u << 20},
                   {"-F 32 -s 1", 34u << 20},
                   {"-F 16 -S 4096 -s 1", 24u << 20}};
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.options);
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        fill(img);
        for (const char* d : {"/", "/sub"}) {
            ToolRun r = run(dir, q(img) + " ls " + d);
            ASSERT_EQ(r.status, 0) << r.err;
            // The expected listing is built from mdir's bare output, which gives full paths.
            // "::/sub/deeper/" loses its final slash and is cut after the last remaining one,
            // giving "deeper". The lines are not sorted, so ls has to print the entries in the
            // same order as mdir.
            std::string expect;
            const std::string bare =
                shOutput(MTOOLS_ENV "mdir -b -i " + q(img) + " " + q(std::string("::") + d));
            size_t pos = 0;
            while ((pos = bare.find("::", pos)) != std::string::npos) {
                size_t end = bare.find('\n', pos);
                std::string line = bare.substr(pos, end - pos);
                if (line.back() == '/')
                    line.pop_back();
                expect += line.substr(line.rfind('/') + 1) + "\n";
                // The search goes on from the line's end. If the last line has no newline, end is
                // npos, and a find from there gives npos again, so the loop stops.
                pos = end;
            }
            EXPECT_EQ(r.out, expect);
        }
        ToolRun r = run(dir, q(img) + " cat /sub/big.bin");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == shOutput(MTOOLS_ENV "mtype -i " + q(img) + " ::sub/big.bin"));
        EXPECT_EQ(r.out.size(), 300000u);
        // The file was copied as "A Long Name.txt"; asking for it in another mix of cases and
        // behind the device prefix shows that neither changes which entry is found.
        r = run(dir, q(img) + " cat " + q("sd:/a long name.TXT"));
        EXPECT_EQ(r.out, "hi\n");

        r = run(dir, q(img) + " ls -l /");
        ASSERT_EQ(r.status, 0) << r.err;
        // A line of ls -l is the type, the size, the modification time and the name. The full line
        // can be checked for DATED.TXT only, since its time was set by hand; sub got the time at
        // which the test ran, so only the two ends of its line are looked for.
        EXPECT_NE(r.out.find("- 3 2022-07-08 09:10:12 DATED.TXT\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("d 0 "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" sub\n"), std::string::npos) << r.out;

        r = run(dir, q(img) + " stat /DATED.TXT");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("size: 3\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("attributes: 0x20\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("modified: 2022-07-08 09:10:12\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("short name: DATED.TXT\n"), std::string::npos) << r.out;
        // These values depend on where mtools placed the file and on the clock, so only the
        // presence of the line is checked.
        EXPECT_NE(r.out.find("first cluster: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("created: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("accessed: 2022-07-08"), std::string::npos) << r.out;
        r = run(dir, q(img) + " stat sub");
        EXPECT_NE(r.out.find("attributes: 0x10\n"), std::string::npos) << r.out;
        r = run(dir, q(img) + " stat " + q("A Long Name.txt"));
        // The alias is made from the long name by dropping the spaces, turning it to upper case
        // and keeping six characters: "A Long Name" becomes ALONGN, followed by ~1 as the first of
        // its kind.
        EXPECT_NE(r.out.find("short name: ALONGN~1.TXT\n"), std::string::npos) << r.out;
    }
}

TEST_F(FatimgTest, TouchCreatesAnEntryMtoolsAndFsckAccept) {
    // -f 1 gives the volume a single allocation table in place of the usual two, so creating an
    // entry is also checked where there is no second copy to keep in step.
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1 -f 1"));
    fill(img);
    ToolRun r = run(dir, q(img) + " touch " + q("/sub/deeper/Fresh File.dat"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Touching what exists changes nothing.
    r = run(dir, q(img) + " touch /DATED.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string listing = shOutput(MTOOLS_ENV "mdir -b -i " + q(img) + " ::sub/deeper");
    EXPECT_NE(listing.find("::/sub/deeper/Fresh File.dat"), std::string::npos) << listing;
    // The two literals join into one line of mdir's long listing, whose padding must match
    // exactly. The size 3 and the time of 2022 are those fill() stored; a touch that renewed the
    // time, as the Unix command does, would fail here.
    EXPECT_NE(shOutput(MTOOLS_ENV "mdir -i " + q(img) + " ::")
                  .find("DATED    TXT         3 "
                        "2022-07-08   9:10"),
              std::string::npos);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
    r = run(dir, q(img) + " ls -l /sub/deeper");
    // /sub/deeper was empty before, so the first line belongs to the new file: a plain file of
    // size 0. The rest of the line holds the current time and is left out of the check.
    EXPECT_EQ(r.out.substr(0, 4), "- 0 ");
    r = run(dir, q(img) + " touch /nodir/x");
    EXPECT_EQ(r.status, 1);
    // The message names the folder that is missing, /nodir, and not the whole path that was asked
    // for.
    EXPECT_EQ(r.err, "fatimg: /nodir: No such file or directory\n");
    r = run(dir, q(img) + " touch " + q("/bad*name"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatimg: /bad*name: invalid character '*' in name\n");
}

TEST_F(FatimgTest, PartitionedImageWithLargeSectors) {
    // A disk of 4096-byte sectors with one FAT32 partition at sector 256.
    const std::string part = dir + "/part.img";
    // 300 MiB in clusters of one 4096-byte sector is 76800 clusters before the tables are taken
    // off, enough for a true FAT32 volume.
    ASSERT_TRUE(mkfsImage(part, 300u << 20, "-F 32 -S 4096 -s 1"));
    fill(part);
    ASSERT_TRUE(makeSparseFile(img, (301u << 20)));
    std::vector<u8> mbr(512, 0);
    // The table is written by hand. The first partition entry starts at byte 446, with its type at
    // byte 4, its start at byte 8 and its length at byte 12. Both numbers count 4096-byte sectors:
    // start 256 is 1 MiB into the disk, where a reader assuming 512-byte sectors would look at 128
    // KiB.
    mbr[446 + 4] = 0x0C;
    mbr[446 + 8] = 0x00; // start 256 (little-endian)
    mbr[446 + 9] = 0x01;
    const u32 count = (300u << 20) / 4096;
    // The length is stored lowest byte first: 76800 is 0x12C00, so the four bytes are 00 2C 01 00.
    for (int k = 0; k < 4; k++)
        mbr[446 + 12 + k] = (u8)(count >> (8 * k));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_TRUE(writeBytes(img, 0, mbr));
    // One block of 1 MiB is skipped, which is sector 256 of 4096 bytes and must agree with the
    // start in the table. conv=notrunc keeps the rest of the image, and sparse leaves blocks of
    // zeros as holes, which is right only because the target was new and reads as zeros there.
    ASSERT_TRUE(
        sh("dd if=" + q(part) + " of=" + q(img) + " bs=1M seek=1 conv=notrunc,sparse status=none"));
    const ToolRun r = run(dir, q(img) + " cat /sub/big.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_TRUE(r.out == shOutput(MTOOLS_ENV "mtype -i " + q(part) + " ::sub/big.bin"));
}

TEST_F(FatimgTest, LogicalPartitionWithLargeSectors) {
    // A disk of 4096-byte sectors: an extended partition (type 0x0F) at sector 64 whose
    // first logical partition, a FAT16 volume, starts 16 sectors after its record.
    const std::string part = dir + "/part.img";
    ASSERT_TRUE(mkfsImage(part, 24u << 20, "-F 16 -S 4096 -s 1"));
    fill(part);
    ASSERT_TRUE(makeSparseFile(img, 26u << 20));
    const u32 count = (24u << 20) / 4096;
    // Fills the 16-byte entry number i of a partition table in s and adds the signature at bytes
    // 510 and 511; s must have at least 512 bytes. The type goes to byte 4 of the entry, the start
    // to bytes 8 to 11 and the length to bytes 12 to 15, lowest byte first. The remaining fields
    // stay zero.
    auto entry = [](std::vector<u8>& s, u32 i, u8 type, u32 lba, u32 sectors) {
        s[446 + 16 * i + 4] = type;
        for (int k = 0; k < 4; k++) {
            s[446 + 16 * i + 8 + k] = (u8)(lba >> (8 * k));
            s[446 + 16 * i + 12 + k] = (u8)(sectors >> (8 * k));
        }
        s[510] = 0x55;
        s[511] = 0xAA;
    };
    std::vector<u8> mbr(512, 0), ebr(512, 0);
    // The two starts have different bases. The extended partition is at sector 64 of the disk,
    // while the 16 in its record counts from that record, so the volume begins at 64 + 16 = 80.
    // That is why dd below seeks to 80 and info must report start sector 80. The extended
    // partition is 16 sectors longer than the volume to cover the gap.
    entry(mbr, 0, 0x0F, 64, count + 16);
    entry(ebr, 0, 0x06, 16, count);
    ASSERT_TRUE(writeBytes(img, 0, mbr));
    ASSERT_TRUE(writeBytes(img, 64u * 4096, ebr));
    ASSERT_TRUE(sh("dd if=" + q(part) + " of=" + q(img) +
                   " bs=4096 seek=80 conv=notrunc,sparse status=none"));
    // Logical partitions are numbered from 5, even though only one primary entry is in use here.
    // Without the option the search has to arrive at the same volume, so both rounds expect the
    // same output.
    for (const std::string opt : {"", "--partition 5 "}) {
        SCOPED_TRACE(opt);
        ToolRun r = run(dir, opt + q(img) + " cat /sub/big.bin");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == shOutput(MTOOLS_ENV "mtype -i " + q(part) + " ::sub/big.bin"));
        r = run(dir, opt + q(img) + " info");
        // rfind with position 0 can match only at the start, so this checks a prefix; the counts
        // that info prints after these lines are left open. The label is "-" because mkfs.fat was
        // given none.
        EXPECT_EQ(r.out.rfind("partition: 5 (start sector 80)\nFAT type: FAT16\nlabel: -\n"
                              "sector size: 4096\n",
                              0),
                  0u)
            << r.out;
    }
    // mkdir takes a directory's path with a slash after it.
    EXPECT_EQ(run(dir, q(img) + " mkdir /made/").status, 0);
    EXPECT_EQ(run(dir, q(img) + " mkdir /made/inner//").status, 0);
    // An empty folder still gets its heading, with nothing after it, and the slashes that were
    // typed after the names are not part of what was created.
    EXPECT_EQ(run(dir, q(img) + " ls -R /made").out, "/made:\ninner\n\n/made/inner:\n");
    EXPECT_EQ(run(dir, q(img) + " mkdir /made/").err, "fatimg: /made: File exists\n");
}

TEST_F(FatimgTest, PartitionedImage) {
    // A disk with one FAT16 partition at sector 2048.
    ASSERT_TRUE(makeSparseFile(img, 12u << 20));
    // The bytes spell an sfdisk script line, "2048,,6": start at sector 2048, take the rest of the
    // disk, type 6.
    ASSERT_TRUE(
        writeFile(dir + "/table", std::vector<u8>{'2', '0', '4', '8', ',', ',', '6', '\n'}));
    ASSERT_TRUE(sh("sfdisk " + q(img) + " < " + q(dir + "/table")));
    const std::string part = dir + "/part.img";
    // The volume is as large as the partition: 12 MiB less 2048 sectors of 512 bytes, which is 11
    // MiB. dd then puts it at sector 2048, behind the table sfdisk has written.
    ASSERT_TRUE(mkfsImage(part, (12u << 20) - 2048 * 512, "-F 16 -s 1"));
    fill(part);
    ASSERT_TRUE(
        sh("dd if=" + q(part) + " of=" + q(img) + " bs=512 seek=2048 conv=notrunc status=none"));
    ToolRun r = run(dir, q(img) + " cat /sub/" + q("\xCE\xB1\xCE\xB2\xCE\xB3.txt"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hi\n");
}

// Files that end exactly at the end of their last cluster (2 KiB clusters) come out whole,
// and reaching the end of the chain there is no read error.
TEST_F(FatimgTest, CatOfFilesFillingTheirClustersExactly) {
    ASSERT_TRUE(mkfsImage(img, 12u << 20, "-F 16 -s 4"));
    // The sizes below are multiples of 2048, so the test would lose its point without any failure
    // if mkfs.fat chose other clusters; hence the check through fsck.fat first.
    ASSERT_EQ(fsckInfo(img).bytesPerCluster, 2048u);
    for (u32 clusters : {1u, 2u}) {
        SCOPED_TRACE(clusters);
        std::string bytes(clusters * 2048, '\0');
        // Adding the cluster count makes the two files differ from their first byte, and k / 509
        // keeps the sectors of one file from being equal.
        for (size_t k = 0; k < bytes.size(); k++)
            bytes[k] = (char)(k * 13 + clusters + k / 509);
        const std::string name = "c" + std::to_string(clusters) + ".bin";
        ASSERT_TRUE(writeFile(dir + "/" + name, std::vector<u8>(bytes.begin(), bytes.end())));
        ASSERT_TRUE(mtool("mcopy -i " + q(img) + " " + q(dir + "/" + name) + " ::" + name));
        const ToolRun r = run(dir, q(img) + " cat " + name);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == bytes) << r.out.size() << " bytes";
    }
}

// What `cat` gives through a pipe, where the image's bytes are spliced across, against
// what it gives into a file, where they are read: the same bytes, messages and status.
struct CatOutput {
    std::string out, err;
    int status = -1;
    u32 splices = 0; // splice calls, when strace was there to count them
};

// Adds to the fixture a way to run cat with its output in a pipe or in a file and to count the
// splice calls on the way.
class CatPipeTest : public FatimgTest {
  protected:
    // Set anew by each call of cat(). While it is false, CatOutput::splices is 0 because nothing
    // was counted, so a test must look at this flag before it judges the number.
    bool traced = false;
    // Runs the tool's cat under bash, with standard output going to another cat through a pipe or
    // straight to a file. A pipeline normally ends with the status of its last command; exit
    // ${PIPESTATUS[0]} hands on the tool's own status in both forms. Standard error goes to a file
    // outside the pipe, so messages and data do not mix. The results are returned as strings,
    // which lets the next call reuse the same scratch files.
    CatOutput cat(const std::string& path, bool pipe) {
        const std::string o = dir + "/cat.out", e = dir + "/cat.err", t = dir + "/trace.txt";
        const std::string command = shQuote(kTool) + " " + q(img) + " cat " + q(path) + " 2>" +
                                    q(e) + (pipe ? " | cat >" : " >") + q(o);
        traced = sh("command -v strace");
        // strace -f follows bash into the processes it starts, since the tool is not the process
        // strace launches. The whole command is quoted once more because it passes through two
        // shells: the one of system() and the bash named here.
        const std::string line = traced ? "strace -f -qq -e trace=splice -o " + q(t) + " bash -c " +
                                              q(command + "; exit ${PIPESTATUS[0]}")
                                        : "bash -c " + q(command + "; exit ${PIPESTATUS[0]}");
        const int rc = system(line.c_str());
        CatOutput r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = shOutput("cat " + q(o));
        r.err = shOutput("cat " + q(e));
        // grep -c prints 0 but exits with 1 when nothing matches; || true keeps that from looking
        // like a failed command, and stoul still gets its number. The pattern takes only lines
        // where a call begins, after the process number that -f puts in front.
        if (traced)
            r.splices =
                (u32)std::stoul(shOutput("grep -c '^[0-9]* *splice(' " + q(t) + " || true"));
        return r;
    }
};

TEST_F(CatPipeTest, SplicedBytesAndErrorsAreTheReadOnes) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    const std::string i = " -i " + q(img) + " ";
    // 700001 bytes fill 1367 clusters of 512 bytes and 97 bytes of one more, so the last cluster
    // is only partly used and the copy must stop inside it.
    std::string bytes(700001, '\0');
    for (size_t k = 0; k < bytes.size(); k++)
        bytes[k] = (char)(k * 31 + k / 4099);
    ASSERT_TRUE(writeFile(dir + "/big", std::vector<u8>(bytes.begin(), bytes.end())));
    ASSERT_TRUE(writeFile(dir + "/gap", std::vector<u8>(3000, 'g')));
    // Three clusters' hole between two files: the big file fills it, then goes on behind
    // the second, in two runs.
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/gap") + " ::one"));
    // 3000 bytes take six clusters of 512 bytes, so deleting this file leaves six free clusters in
    // a row between one and two. They are enough to hold the links changed in the damage cases
    // below, which touch the entries just behind the file's first cluster.
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/gap") + " ::hole"));
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/gap") + " ::two"));
    ASSERT_TRUE(mtool("mdel" + i + "::hole"));
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/big") + " ::big.bin"));
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/gap") + " ::tiny"));

    const CatOutput whole = cat("/big.bin", true);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    EXPECT_TRUE(whole.out == bytes) << whole.out.size() << " bytes";
    if (traced) {
        EXPECT_GE(whole.splices, 2u) << "each run of clusters goes across by splice";
    }
    EXPECT_EQ(cat("/tiny", true).out, std::string(3000, 'g'));
    EXPECT_EQ(cat("/empty-none", true).err, "fatimg: /empty-none: No such file or directory\n");

    // Damage, each on a fresh copy: the output of the pipe is the output of the file.
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    DirEntry e;
    // The damage has to hit the file's own chain and clusters, whose numbers depend on how mtools
    // placed it. They are looked up through the library and kept as plain numbers, because the
    // mount is closed before the image is copied and changed.
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &e, "big.bin", nullptr), 0);
    const u32 first = _FAT_directory_entryGetCluster(p, e.entryData);
    const u32 last = _FAT_fat_lastCluster(p, first);
    const u64 fatByte = (u64)p->fatStart * 512;
    const u64 dataByte = (u64)p->dataStart * 512;
    closeAllSlots();
    const std::string clean = dir + "/clean.img";
    ASSERT_TRUE(sh("cp " + q(img) + " " + q(clean)));
    // Cluster numbers begin at 2, so cluster c lies at dataByte + (c - 2) * 512. The first cut is
    // therefore 300 clusters after the file's start, and the second, at last - 1, is the byte
    // after its last cluster. In the table, 0 marks a free cluster, and 0xFFF0 is an ordinary
    // link, below the end marks, to a cluster this volume of fewer than 12288 does not have. A
    // chain that loops never ends, so only the size in the entry can end that read.
    const struct {
        const char* what;
        // 0 means that no entry is changed; no file's chain contains cluster 0.
        u32 cluster; // entry to overwrite with `value`
        u32 value;
        u64 truncateAt; // 0: keep the image whole
        bool spliced;   // the chain is whole and on the device, so splice is used
    } cases[] = {
        {"a link to a free cluster", first + 1, 0, 0, false},
        {"a link past the last cluster", first + 2, 0xFFF0, 0, false},
        {"a chain that loops (read round as the reads go)", first + 1, first, 0, true},
        {"the image cut inside the file", 0, 0, dataByte + (first - 2 + 300) * 512ull, false},
        {"the image cut just past the file", 0, 0, dataByte + (last - 1) * 512ull, false},
        {"the image whole", 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the clean copy, or the damage of the one before would still be
        // there.
        ASSERT_TRUE(sh("cp " + q(clean) + " " + q(img)));
        if (c.cluster) {
            ASSERT_TRUE(setRawEntry(img, fatByte, 16, c.cluster, c.value));
        }
        if (c.truncateAt) {
            ASSERT_TRUE(sh("truncate -s " + std::to_string(c.truncateAt) + " " + q(img)));
        }
        const CatOutput read = cat("/big.bin", false), piped = cat("/big.bin", true);
        EXPECT_EQ(piped.status, read.status);
        EXPECT_EQ(piped.err, read.err);
        EXPECT_TRUE(piped.out == read.out) << piped.out.size() << " against " << read.out.size();
        // The field spliced also gives the expected status: the cases that splice are the ones
        // that succeed. The image cut just past the file must fail too, although all of the file's
        // own clusters are still in it.
        EXPECT_EQ(read.status == 0, c.spliced) << read.err;
        if (traced) {
            EXPECT_EQ(piped.splices > 0, c.spliced);
        }
    }
}

TEST_F(FatimgTest, FailuresAndUsage) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    fill(img);
    // exFAT, bare (as a new SDXC card comes) and in an MBR partition of type 07 (as Windows
    // formats one), and NTFS's boot sector name: the tool says which file system it found.
    const std::string exfat = dir + "/exfat.img", exfatPart = dir + "/exfat-part.img";
    const std::string ntfs = dir + "/ntfs.img", gpt = dir + "/gpt.img";
    // The partitioned image takes the bare exFAT volume at sector 2048. The NTFS one is the same
    // exFAT image with only the eight bytes of the name at offset 3 changed, so the tool's answer
    // must come from that name. The steps are joined with &&, so one that fails stops the test
    // here and not in a later case with a confusing message.
    ASSERT_TRUE(sh("truncate -s 8M " + q(exfat) + " && mkfs.exfat " + q(exfat) +
                   " >/dev/null && truncate -s 16M " + q(exfatPart) +
                   " && printf 'label: dos\\nstart=2048, type=7\\n' | sfdisk -q " + q(exfatPart) +
                   " && dd if=" + q(exfat) + " of=" + q(exfatPart) +
                   " bs=512 seek=2048 conv=notrunc status=none && cp " + q(exfat) + " " + q(ntfs) +
                   " && printf 'NTFS    ' | dd of=" + q(ntfs) +
                   " bs=1 seek=3 conv=notrunc status=none"));
    // A FAT32 volume behind a GPT (as macOS's GUID Partition Map leaves a card): the MBR
    // names only the protective entry, so the console finds no FAT partition.
    ASSERT_TRUE(sh("truncate -s 48M " + q(gpt) + " && printf 'label: gpt\\nstart=2048\\n' | " +
                   "sfdisk -q " + q(gpt) + " && mkfs.fat -F 32 --offset 2048 " + q(gpt) +
                   " 40000"));
    // FAT32 with fewer than its 65525 clusters: 64 KiB clusters on a 3 GiB partition (a
    // formatter's largest), and a 16 MiB card formatted as FAT32.
    const std::string wide = dir + "/wide.img", small32 = dir + "/small32.img";
    // The counts in the messages below follow from these sizes. 3141632 KiB is the 3 GiB disk less
    // 8192 sectors; divided by 64 KiB it gives 49088, and 49080 clusters remain beside the tables.
    // The small card has 32768 sectors; 32 reserved ones and two tables of 252 leave 32232
    // clusters of one sector.
    ASSERT_TRUE(sh("truncate -s 3G " + q(wide) + " && printf 'label: dos\\nstart=8192, " +
                   "type=c\\n' | sfdisk -q " + q(wide) + " && mkfs.fat -F 32 -s 128 --offset " +
                   "8192 " + q(wide) + " 3141632 && mkfs.fat -F 32 -C " + q(small32) + " 16384"));
    // A card image cut short before its partition starts (a copy that stopped early).
    const std::string cut = dir + "/cut.img";
    // The table is written while the image has its full size and stays in sector 0 after the cut.
    // 1 MiB holds sectors 0 to 2047, so the partition's start, 2048, is the first sector that is
    // gone.
    ASSERT_TRUE(sh("truncate -s 64M " + q(cut) + " && printf 'label: dos\\nstart=2048, " +
                   "type=c\\n' | sfdisk -q " + q(cut) + " && truncate -s 1M " + q(cut)));
    // FAT32 in a logical partition of an extended partition of type 05 (as fdisk and sfdisk
    // make one), which the console does not follow.
    const std::string ext05 = dir + "/ext05.img";
    // mkfs.fat makes a sound FAT32 volume at sector 4096, so the error expected for this image is
    // due to the type of the extended partition alone.
    ASSERT_TRUE(sh("truncate -s 48M " + q(ext05) + " && printf 'label: dos\\nstart=2048, " +
                   "type=5\\nstart=4096, type=c\\n' | sfdisk -q " + q(ext05) +
                   " && mkfs.fat -F 32 --offset 4096 " + q(ext05) + " 40000"));
    const std::string gptCannot =
        ": no FAT volume: the image has a GPT partition table (GUID Partition Map), which the "
        "console cannot read: partition it with an MBR (DOS) table and format one FAT32 "
        "partition (FAT16 for a card of 2 GiB or less)\n";
    const std::string cannot = ", which the console cannot read: format the card as FAT32 "
                               "(FAT16 for a card of 2 GiB or less)\n";
    // Status 1 stands for a path or image that could not be used, 2 for a wrong command line. For
    // status 2, err is not the whole output: it holds the reason and, after a newline, the usage
    // of the command where one was recognised. The loop below builds the full text from the two.
    struct Case {
        std::string args;
        int status;
        std::string err; // exact stderr; for a usage error its reason and usage line
    } cases[] = {
        {q(img) + " cat /none", 1, "fatimg: /none: No such file or directory\n"},
        {q(img) + " cat /sub", 1, "fatimg: /sub: Is a directory\n"},
        {q(img) + " ls /none", 1, "fatimg: /none: No such file or directory\n"},
        {q(img) + " stat sd:/a:b", 1, "fatimg: sd:/a:b: invalid character ':'\n"},
        {q(img) + " ls /DATED.TXT/", 1, "fatimg: /DATED.TXT/: No such file or directory\n"},
        {q(dir + "/missing.img") + " ls", 1,
         "fatimg: " + dir + "/missing.img: No such file or directory\n"},
        {q(dir + "/small") + " ls", 1, "fatimg: " + dir + "/small: no FAT volume found\n"},
        {q(exfat) + " ls", 1,
         "fatimg: " + exfat + ": no FAT volume: the image holds exFAT" + cannot},
        {q(ntfs) + " info", 1,
         "fatimg: " + ntfs + ": no FAT volume: the image holds NTFS" + cannot},
        {q(exfatPart) + " ls", 1,
         "fatimg: " + exfatPart + ": no FAT volume: partition 1 (type 0x07) holds exFAT" + cannot},
        {"--partition 1 " + q(exfatPart) + " ls", 1,
         "fatimg: " + exfatPart + ": no FAT volume: partition 1 (type 0x07) holds exFAT" + cannot},
        {q(gpt) + " ls", 1, "fatimg: " + gpt + gptCannot},
        {q(ext05) + " ls", 1,
         "fatimg: " + ext05 +
             ": no FAT volume: partition 1 is an extended partition of type 0x05, which the "
             "console does not look into (it follows only type 0x0F): make the FAT partition a "
             "primary one, or give the extended partition type 0x0F\n"},
        {q(cut) + " ls", 1,
         "fatimg: " + cut +
             ": no FAT volume: partition 1 (type 0x0C) starts at sector 2048, past the end of "
             "the image (1 MiB): the image is cut short, or its partition table was made for a "
             "larger card\n"},
        {q(wide) + " ls", 1,
         "fatimg: " + wide +
             ": partition 1 holds a FAT volume the console cannot mount: laid out as FAT32 "
             "with only 49080 clusters, fewer than the 65525 a FAT32 volume has; its clusters "
             "of 64 KiB are too large for its size: format it again as FAT32 with clusters of "
             "32 KiB or less (the formatter's default)\n"},
        {q(small32) + " ls", 1,
         "fatimg: " + small32 +
             ": the image holds a FAT volume the console cannot mount: laid out as FAT32 with "
             "only 32232 clusters, fewer than the 65525 a FAT32 volume has; format a card this "
             "small as FAT16 or FAT12\n"},
        {"--partition 1 " + q(gpt) + " ls", 1, "fatimg: " + gpt + gptCannot},
        {"--partition 2 " + q(gpt) + " ls", 1, "fatimg: " + gpt + gptCannot},
        {q(img), 2, "missing COMMAND"},
        {q(img) + " frobnicate /x", 2, "unknown command 'frobnicate'"},
        {q(img) + " cat", 2, "cat: missing PATH\ncat PATH"},
        {q(img) + " cat a b", 2, "cat: extra argument 'b'\ncat PATH"},
        {q(img) + " ls -x", 2, "ls: unknown option '-x'\nls [-l] [-R] [PATH]"},
        {q(img) + " ls / /sub", 2, "ls: extra argument '/sub'\nls [-l] [-R] [PATH]"},
        {q(img) + " info extra", 2, "info: extra argument 'extra'\ninfo"},
        {"--partition 0 " + q(img) + " ls", 2, "not a partition number (1 to 255) '0'"},
        {"--partition x " + q(img) + " ls", 2, "not a partition number (1 to 255) 'x'"},
        {"--partition 1 --partition=2 " + q(img) + " ls", 2, "option given twice '--partition'"},
        {"--wait 5000 " + q(img) + " ls", 2, "not a wait in seconds (0 to 3600) '5000'"},
        {"--partition", 2, "missing number after '--partition'"},
        {"--frobnicate " + q(img) + " ls", 2, "unknown option '--frobnicate'"},
        {"--partition 2 " + q(img) + " ls", 1, "fatimg: " + img + ": no partition 2\n"},
        {"", 2, "missing IMAGE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 2) {
            // The word at fault, then the command's usage line (the general one when no
            // command is known).
            const size_t cut = c.err.find('\n');
            const std::string why = c.err.substr(0, cut);
            const std::string line =
                cut == std::string::npos ? "COMMAND [ARGS]" : c.err.substr(cut + 1);
            // For example, "cat: missing PATH\ncat PATH" must appear as "fatimg: cat: missing
            // PATH", then "usage: fatimg [OPTIONS] IMAGE cat PATH", then the hint at --help. An
            // err without a newline, such as "missing IMAGE", gets COMMAND [ARGS] in the usage
            // line.
            EXPECT_EQ(r.err, "fatimg: " + why + "\nusage: fatimg [OPTIONS] IMAGE " + line +
                                 "\nsee fatimg --help\n");
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        // Scripts may take standard output as data, so no failure may print anything there.
        EXPECT_EQ(r.out, "");
    }
    const ToolRun help = run(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: fatimg", 0), 0u);
    EXPECT_EQ(help.err, "");
    // Every command the tool takes is in its help.
    for (const char* command : {"ls", "cat", "get", "stat", "touch", "put", "cp", "mkdir", "rm",
                                "mv", "attr", "df", "info"})
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;

    // Damaged images: cut short, or with a garbage boot sector. Never a crash.
    const std::vector<u8> head = readBytes(img, 0, 64 * 512);
    // 64 sectors hold the boot sector but end before the root directory, as each of the volume's
    // two tables takes about 48 sectors. The volume thus looks right at first and fails only
    // further on.
    ASSERT_EQ(head.size(), 64u * 512);
    ASSERT_TRUE(writeFile(dir + "/cut.img", head));
    std::vector<u8> noise(1 << 16);
    for (size_t k = 0; k < noise.size(); k++)
        noise[k] = (u8)(k * 131 + (k >> 7));
    // With the signature in place, the noise cannot be turned away for lacking it, and the
    // meaningless numbers in the rest of the sector have to be dealt with.
    noise[510] = 0x55;
    noise[511] = 0xAA;
    ASSERT_TRUE(writeFile(dir + "/noise.img", noise));
    for (const char* bad : {"cut.img", "noise.img"}) {
        for (const char* cmd : {" ls -l /sub", " cat /sub/big.bin", " stat /DATED.TXT"}) {
            SCOPED_TRACE(std::string(bad) + cmd);
            const ToolRun r = run(dir, q(dir + "/" + bad) + cmd);
            // Damage may or may not get in the way of a command, so both results are accepted, but
            // no other status is; a failure must also come with a message of the tool's own.
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
            if (r.status == 1) {
                EXPECT_EQ(r.err.rfind("fatimg: ", 0), 0u) << r.err;
            }
        }
    }
}

TEST_F(FatimgTest, EveryCommandTakesTheDevicePrefix) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    fill(img);
    // Each read command answers the same with and without "sd:".
    for (const std::string& c : {std::string("ls /sub"), std::string("ls -l /"),
                                 std::string("ls -R /"), std::string("stat /DATED.TXT"),
                                 std::string("cat /sub/big.bin"), std::string("attr /DATED.TXT")}) {
        SCOPED_TRACE(c);
        // In these commands the first slash is where the path begins, so "ls -l /" becomes "ls -l
        // sd:/". A command added to the list must have no slash before its path.
        const size_t slash = c.find('/');
        const ToolRun plain = run(dir, q(img) + " " + c);
        const ToolRun prefixed =
            run(dir, q(img) + " " + c.substr(0, slash) + "sd:" + c.substr(slash));
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(prefixed.status, 0) << prefixed.err;
        // ls -R heads each directory with its path as given.
        std::string expect = plain.out;
        // Only heading lines change: "/sub:" becomes "sd:/sub:", while names stay as they are. The
        // final colon is enough to tell them apart because a FAT name cannot contain one.
        if (c == "ls -R /") {
            expect.clear();
            for (const std::string& line : splitLines(plain.out))
                expect += (!line.empty() && line.back() == ':' ? "sd:" : "") + line + "\n";
        }
        EXPECT_TRUE(prefixed.out == expect) << prefixed.out;
        // Two empty outputs would also be equal, so the comparison above counts only if something
        // was printed.
        EXPECT_FALSE(plain.out.empty());
    }
    // And each changing one.
    for (const std::string& c :
         {std::string("touch sd:/t.txt"), std::string("mkdir sd:/m"),
          std::string("put ") + q(dir + "/small") + " sd:/m/p.txt",
          std::string("mv sd:/t.txt sd:/m/t.txt"), std::string("attr sd:/m/t.txt +r"),
          std::string("attr sd:/m/t.txt -r"), std::string("rm sd:/m/t.txt")}) {
        // The commands build on each other in the order of the list: put and mv need the folder m,
        // mv needs the file from touch, and rm comes after +r has been taken back. At the end
        // p.txt is the only file left in m, which the checks below rely on.
        const ToolRun r = run(dir, q(img) + " " + c);
        EXPECT_EQ(r.status, 0) << c << ": " << r.err;
    }
    EXPECT_EQ(shOutput(MTOOLS_ENV "mtype -i " + q(img) + " ::m/p.txt"), "hi\n");
    EXPECT_EQ(run(dir, q(img) + " ls sd:/m").out, "p.txt\n");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
}

TEST_F(FatimgTest, RecursiveListingInfoAndTimesNotStored) {
    const struct {
        const char* options;
        u64 bytes;
        const char* type;
        u32 sectorSize, sectorsPerCluster;
    } volumes[] = {{"-F 12 -s 4 -n FLOPPY12", 2u << 20, "FAT12", 512, 4},
                   {"-F 16 -s 2", 12u << 20, "FAT16", 512, 2},
                   {"-F 32 -s 1 -n THIRTYTWO", 34u << 20, "FAT32", 512, 1},
                   {"-F 16 -S 4096 -s 1", 24u << 20, "FAT16", 4096, 1}};
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.options);
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        fill(img);
        ASSERT_TRUE(mtool("mmd -i " + q(img) + " ::sub/deeper/deepest"));
        ASSERT_TRUE(mtool("mcopy -i " + q(img) + " " + q(dir + "/small") + " ::sub/deeper/x.txt"));
        // ls -R: "DIR:" before each directory's names, an empty line between directories;
        // the paths it names are the ones mdir finds.
        const ToolRun r = run(dir, q(img) + " ls -R /");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("/:\n", 0), 0u) << r.out;
        std::vector<std::string> ours;
        // Holds the folder whose heading was read last, always with a slash at its end, so that a
        // name can simply be added. "/:" gives "/" and "/sub:" gives "/sub/", so big.bin below it
        // becomes /sub/big.bin.
        std::string current;
        for (const std::string& line : splitLines(r.out)) {
            if (line.empty())
                continue;
            if (line.back() == ':') {
                current = line.substr(0, line.size() - 1);
                if (current.back() != '/')
                    current += "/";
                continue;
            }
            ours.push_back(current + line);
        }
        std::vector<std::string> theirs;
        for (std::string line :
             splitLines(shOutput(MTOOLS_ENV "mdir -/ -b -a -i " + q(img) + " ::/"))) {
            if (line.rfind("::", 0) != 0)
                continue;
            if (line.back() == '/')
                line.pop_back();
            const std::string path = line.substr(2);
            // mdir -a also lists the . and .. entries that each subfolder stores. ls -R does not
            // print them, so they are left out before the comparison.
            const std::string last = path.substr(path.rfind('/') + 1);
            if (last != "." && last != "..")
                theirs.push_back(path);
        }
        // The two programs may walk the folders in different orders; only the set of paths has to
        // agree.
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(ours, theirs);
        EXPECT_NE(std::find(ours.begin(), ours.end(), "/sub/deeper/deepest"), ours.end());
        // ls -lR: the same names in the long form.
        const ToolRun l = run(dir, q(img) + " ls -lR /sub");
        EXPECT_EQ(l.status, 0);
        // deepest was made before x.txt was copied, so it is the first entry under the heading,
        // shown as a folder of size 0.
        EXPECT_NE(l.out.find("\n/sub/deeper:\nd 0 "), std::string::npos) << l.out;

        const FsckInfo info = fsckInfo(img);
        // Everything after "-n " is taken as the label, so -n has to stay the last option in the
        // table above. A volume made without it is expected to show "-".
        const std::string label = strstr(v.options, "-n ") ? strstr(v.options, "-n ") + 3 : "-";
        const ToolRun i = run(dir, q(img) + " info");
        ASSERT_EQ(i.status, 0) << i.err;
        const ToolRun df = run(dir, q(img) + " df");
        // The whole output is compared: the fixed lines first, then exactly what df prints for the
        // same image. This keeps the two commands in agreement but does not check df's numbers.
        EXPECT_EQ(
            i.out,
            "partition: none (the volume starts at sector 0)\nFAT type: " + std::string(v.type) +
                "\nlabel: " + label + "\nsector size: " + std::to_string(v.sectorSize) +
                "\nsectors per cluster: " + std::to_string(v.sectorsPerCluster) + "\n" + df.out);
        // Checks the table of this test against fsck.fat, for example 512 * 4 = 2048 bytes for the
        // first volume.
        EXPECT_EQ(info.bytesPerCluster, v.sectorSize * v.sectorsPerCluster);
    }
    // A label PC systems set afterwards lives in the root directory.
    ASSERT_TRUE(mtool("mlabel -i " + q(img) + " ::RELABELED"));
    // img is still the last volume of the loop, which was made without a label and for which info
    // printed "-".
    EXPECT_NE(run(dir, q(img) + " info").out.find("\nlabel: RELABELED\n"), std::string::npos);

    // Times that were never stored print as "-".
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    fill(img);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    DirEntry e;
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &e, "DATED.TXT", nullptr), 0);
    // On FAT16 the root directory is a fixed area, so the entry's byte position is the area's
    // start plus its sector and its 32-byte slot. The sum would not do for an entry in a
    // subfolder, or for FAT32, where the root is a chain of clusters.
    const u64 slot = ((u64)p->rootDirStart + e.dataEnd.sector) * 512 + (u64)e.dataEnd.offset * 32;
    closeAllSlots();
    // The bytes cleared end just before the low half of the first cluster at 26 and the size at
    // 28, so the entry still leads to its 3 bytes. Bytes 20 and 21, the high half of the cluster
    // number, are cleared as well, which changes nothing on FAT16. The mount is closed first,
    // since the file is changed behind the library's back.
    ASSERT_TRUE(writeBytes(img, slot + 13, std::vector<u8>(13, 0))); // bytes 13-25: times
    ToolRun r = run(dir, q(img) + " stat /DATED.TXT");
    EXPECT_NE(r.out.find("modified: -\ncreated: -\naccessed: -\n"), std::string::npos) << r.out;
    r = run(dir, q(img) + " ls -l /");
    EXPECT_NE(r.out.find("- 3 - DATED.TXT\n"), std::string::npos) << r.out;
}

// ls -R opens each folder from the entry it has just listed. Looked up by its path, a
// folder whose long name is another folder's short alias ("longfo~1" beside "Long
// Folder", alias LONGFO~1, written here as another system could leave it) would find
// the other folder.
TEST_F(FatimgTest, RecursiveListingOpensEachFolderFromItsEntry) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    const std::string i = " -i " + q(img) + " ";
    ASSERT_TRUE(writeFile(dir + "/small", std::vector<u8>{'h', 'i', '\n'}));
    // "abcd efg" is chosen for its length: its eight characters fit one long-name slot and can be
    // overwritten by the eight of "longfo~1" without moving the end of the name. The space in it
    // makes mtools store a long name at all.
    ASSERT_TRUE(mtool("mmd" + i + q("::Long Folder") + " " + q("::abcd efg")));
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/small") + " " + q("::Long Folder/x.txt")));
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/small") + " " + q("::abcd efg/y.txt")));
    // The long-name slot of "abcd efg" holds its first five characters at byte 1 and the
    // next six from byte 14: it becomes "longfo~1" (the checksum covers the alias only).
    const std::vector<u8> head = readBytes(img, 0, 256 * 1024);
    const u8 pattern[] = {'a', 0, 'b', 0, 'c', 0, 'd', 0, ' ', 0};
    const auto at = std::search(head.begin(), head.end(), pattern, pattern + sizeof pattern);
    ASSERT_NE(at, head.end());
    // The pattern is the first five characters in UTF-16, which begin at byte 1 of the slot, so
    // the slot itself starts one byte earlier.
    const u64 slot = (u64)(at - head.begin()) - 1;
    ASSERT_TRUE(writeBytes(img, slot + 1, {'l', 0, 'o', 0, 'n', 0, 'g', 0, 'f', 0}));
    ASSERT_TRUE(writeBytes(img, slot + 14, {'o', 0, '~', 0, '1', 0}));

    const ToolRun r = run(dir, q(img) + " ls -R /");
    EXPECT_EQ(r.status, 0) << r.err;
    // y.txt under /longfo~1 is the point of the test: a lookup by path that took the alias of Long
    // Folder would print x.txt there a second time.
    EXPECT_EQ(r.out, "/:\nLong Folder\nlongfo~1\n\n/Long Folder:\nx.txt\n\n/longfo~1:\ny.txt\n");
}

TEST_F(FatimgTest, PartitionsChosenByNumberPrimaryAndLogical) {
    // Primary 1 FAT16, an extended partition 2 (type 0x0F) with logical 5 (FAT12) and 6
    // (FAT16), each holding a file of its own.
    ASSERT_TRUE(makeSparseFile(img, 40u << 20));
    ASSERT_TRUE(writeFile(dir + "/small", std::vector<u8>{'h', 'i', '\n'}));
    // The extended partition covers sectors 18432 to 79871, and both logical ones lie inside it
    // with free sectors in front of each, where sfdisk puts the records that describe them. The
    // whole fits in the 81920 sectors of the 40 MiB image.
    const std::string table = "label: dos\nstart=2048, size=16384, type=6\n"
                              "start=18432, size=61440, type=f\n"
                              "start=20480, size=8192, type=1\nstart=30720, size=40960, type=6\n";
    ASSERT_TRUE(writeFile(dir + "/table", std::vector<u8>(table.begin(), table.end())));
    ASSERT_TRUE(sh("sfdisk " + q(img) + " < " + q(dir + "/table")));
    // Must agree with the sfdisk table above: the same starts, and the sizes in KiB, half the
    // number of sectors, so 16384 sectors are 8192 KiB.
    const struct {
        u32 number, start, kib;
        const char* mkfs;
        const char* type;
    } parts[] = {{1, 2048, 8192, "-F 16 -s 1", "FAT16"},
                 {5, 20480, 4096, "-F 12", "FAT12"},
                 {6, 30720, 20480, "-F 16 -s 1", "FAT16"}};
    for (const auto& part : parts) {
        ASSERT_TRUE(sh("mkfs.fat " + std::string(part.mkfs) + " --offset=" +
                       std::to_string(part.start) + " " + q(img) + " " + std::to_string(part.kib)));
        // mkfs.fat takes the offset in sectors, mtools takes it after @@ in bytes, so partition 1
        // is 2048 for the one and 1048576 for the other.
        ASSERT_TRUE(mtool("mcopy -i " + q(img) + "@@" + std::to_string((u64)part.start * 512) +
                          " " + q(dir + "/small") + " ::in" + std::to_string(part.number) +
                          ".txt"));
    }
    for (const auto& part : parts) {
        SCOPED_TRACE(part.number);
        const std::string opt = "--partition " + std::to_string(part.number) + " ";
        ToolRun r = run(dir, opt + q(img) + " ls");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "in" + std::to_string(part.number) + ".txt\n");
        r = run(dir, opt + q(img) + " info");
        EXPECT_EQ(r.out.rfind("partition: " + std::to_string(part.number) + " (start sector " +
                                  std::to_string(part.start) + ")\nFAT type: " + part.type + "\n",
                              0),
                  0u)
            << r.out;
        // Written through the option, read back by mtools in that partition only.
        r = run(dir, q(img) + " --partition=" + std::to_string(part.number) + " put " +
                         q(dir + "/small") + " /new.txt");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shOutput(MTOOLS_ENV "mtype -i " + q(img) + "@@" +
                           std::to_string((u64)part.start * 512) + " ::new.txt"),
                  "hi\n");
    }
    // Without the option: the first FAT partition, as the console mounts it.
    EXPECT_EQ(run(dir, q(img) + " ls").out, "in1.txt\nnew.txt\n");
    // Numbers 3 and 4 belong to unused primary entries, and 7 is one past the last logical
    // partition. Both must be reported as not there, and not as a partition without a volume.
    EXPECT_EQ(run(dir, "--partition 3 " + q(img) + " ls").err,
              "fatimg: " + img + ": no partition 3\n");
    EXPECT_EQ(run(dir, "--partition 7 " + q(img) + " ls").err,
              "fatimg: " + img + ": no partition 7\n");
    // Partition 1 without a volume: the search goes on into the logical partitions.
    ASSERT_TRUE(writeBytes(img, 2048u * 512, std::vector<u8>(512, 0)));
    // Only the volume's boot sector was cleared; the entry in the partition table is still there.
    // Asked for by number, partition 1 therefore exists but holds nothing to mount, and the tool
    // must not turn to another one.
    EXPECT_EQ(run(dir, "--partition 1 " + q(img) + " ls").err,
              "fatimg: " + img + ": no FAT volume in partition 1\n");
    const ToolRun r = run(dir, q(img) + " info");
    EXPECT_EQ(r.out.rfind("partition: 5 (start sector 20480)\nFAT type: FAT12\n", 0), 0u) << r.out;
}

} // namespace
