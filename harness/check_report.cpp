// The printed report of console-sim --check-card: readable lines, or one JSON object.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>

#include "harness/check_common.h"

namespace check {
namespace {

// A type outside the three FAT constants gives "unknown" and not a null pointer, so callers can
// print the result or add it to a string without a check.
const char* fatName(u32 type) {
    switch (type) {
    case FS_FAT12:
        return "FAT12";
    case FS_FAT16:
        return "FAT16";
    case FS_FAT32:
        return "FAT32";
    }
    return "unknown";
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    // The char must be unsigned: where plain char is signed, a UTF-8 byte such as 0xC3 would be
    // negative, pass the test for values below 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += (char)c;
        else if (c < 0x20)
            out += format("\\u%04x", c);
        else
            out += (char)c;
    }
    return out + "\"";
}

// The key must be the one the text was formatted from, because its kind picks the JSON type and
// its offset and size locate the field for the last case.
std::string jsonValue(const ConfigKey* key, const std::string& formatted) {
    if (key->kind == ConfigKind::Bool)
        return formatted == "0" ? "false" : "true";
    if (key->kind == ConfigKind::Float) {
        // The number is parsed just to test it; the formatted digits themselves go out, so nothing
        // is rounded again. JSON has no infinity or NaN, so those are written as quoted strings.
        double v = strtod(formatted.c_str(), nullptr);
        return isfinite(v) ? formatted : jsonText(formatted);
    }
    // The formatted text is quoted; the field itself is what a program wants.
    const u8* field = (const u8*)liveConfig() + key->offset;
    // The length is capped at the field's size, so text that fills its field without a closing
    // zero byte does not run on into the next field.
    return jsonText(std::string((const char*)field, strnlen((const char*)field, key->size)));
}

// Raw files per first folder of their game path ("." for the raw-files folder itself).
std::map<std::string, u32> perFolder(const Report& r) {
    std::map<std::string, u32> counts;
    for (const RawFile& f : r.files) {
        // Each path must begin with rawDir and a slash, which the + 1 skips; substr throws if the
        // path is shorter than that. With rawDir "sd:/raw" (7 characters), "sd:/raw/Songs/a.mid"
        // is cut at 8 to "Songs/a.mid" and counts for "songs".
        std::string relative = f.sdPath.substr(r.rawDir.size() + 1);
        size_t slash = relative.find('/');
        // The folder name is lowered first, so "Songs" and "songs" share one count. A name seen
        // for the first time starts at 0.
        counts[slash == std::string::npos ? std::string(".") : lower(relative.substr(0, slash))]++;
    }
    return counts;
}

// What the card does in the game, in one line.
std::string summary(const Report& r) {
    // A volumeStart of 0 means the volume does not sit in a partition, so the sector is left out.
    // The text says that the card mounts, so call this for a mounted card, as printText does.
    std::string text =
        std::string("the card mounts (") + fatName(r.fsType) +
        (r.volumeStart ? format(", the partition at sector %u)", r.volumeStart) : std::string(")"));
    // configSource has three meanings: the exact word "launcher", the path of a file, or empty for
    // none. printText tells them apart in the same way, so a new source must be handled in both.
    if (r.configSource == "launcher")
        text += "; the configuration is the launcher's text";
    else if (!r.configSource.empty())
        text += "; the configuration is read from " + r.configSource;
    else
        text += "; no configuration file";
    text += format("; %zu raw file%s serving %u game path%s", r.files.size(),
                   r.files.size() == 1 ? "" : "s", r.servedPaths, r.servedPaths == 1 ? "" : "s");
    return text;
}

} // namespace

// A card that does not mount is unusable whatever warnings it has, so that test comes first. The
// text report and the JSON both take their verdict from here, which keeps them in agreement.
int statusOf(const Report& r) {
    if (!r.mounted)
        return CHECK_UNUSABLE;
    return r.warnings.empty() ? CHECK_CLEAN : CHECK_WARNINGS;
}

void printText(const SimCheckInput* in, const Report& r) {
    if (!r.present)
        printf("card: none: no card in the slot\n");
    else if (!r.mounted)
        printf("card: %s (%s capacity) does not mount: %s\n", in->image,
               r.highCapacity ? "high" : "standard", r.cardProblem.c_str());
    else
        printf("card: %s mounts: %s, %s capacity, %s volume (%llu bytes in clusters of %u), "
               "%s free (%llu bytes)\n",
               in->image, fatName(r.fsType), r.highCapacity ? "high" : "standard",
               mib(r.volumeBytes).c_str(), (unsigned long long)r.volumeBytes, r.clusterBytes,
               mib(r.freeBytes).c_str(), (unsigned long long)r.freeBytes);
    // The sector count is widened before the multiplication: 8388608 sectors of 512 bytes are
    // 4294967296 bytes, which would wrap to 0 in 32 bits.
    for (const Partition& p : r.partitions)
        printf("card: partition %u at sector %u (type 0x%02X, %s): %s\n", p.number, p.start, p.type,
               mib((u64)p.sectors * 512).c_str(), p.holds.c_str());
    // An empty sdPath marks a module that was not found. Otherwise "same" is tested before
    // "textCopy", so an identical file is called the same even if both flags are set.
    for (const ModuleFile& m : r.modules) {
        if (m.sdPath.empty())
            printf("module: %s: not on the card\n", m.name.c_str());
        else
            printf("module: %s at %s: %s\n", m.name.c_str(), m.sdPath.c_str(),
                   m.same       ? "the same as the one this check ran"
                   : m.textCopy ? "a copy in text mode of the one this check ran"
                                : "another version");
    }
    if (r.configSource == "launcher")
        printf("config: read from the launcher's text\n");
    else if (!r.configSource.empty())
        printf("config: read from %s\n", r.configSource.c_str());
    else
        printf("config: none: %s\n",
               r.configNote.empty() ? "the defaults apply" : r.configNote.c_str());
    // The values are printed whatever the source, so a card without a configuration file still
    // shows what applies.
    for (const auto& [name, value] : r.values)
        printf("config: config.%s = %s\n", name.c_str(), value.c_str());
    if (r.mounted) {
        if (!r.rawDirExists)
            printf("raw: no folder %s: no raw files\n", r.rawDir.c_str());
        else
            printf("raw: %zu file%s in %s\n", r.files.size(), r.files.size() == 1 ? "" : "s",
                   r.rawDir.c_str());
        // The map is sorted by key, so the folders come out in a fixed order that does not depend
        // on the order of the files.
        for (const auto& [folder, count] : perFolder(r))
            printf("raw: folder %s: %u file%s\n", folder.c_str(), count, count == 1 ? "" : "s");
    }
    // disc is null when there is nothing to say about the disc. The word "replaces" gives the
    // first note, and any other word is reported as a file the disc lacks.
    for (const RawFile& f : r.files) {
        if (!f.mapped)
            printf("raw: %s -> none\n", f.sdPath.c_str());
        else
            printf("raw: %s -> %s%s%s\n", f.sdPath.c_str(), f.gamePath.c_str(),
                   f.disc ? (strcmp(f.disc, "replaces") == 0 ? " (replaces a disc file)"
                                                             : " (a file the disc lacks)")
                          : "",
                   f.served ? "" : " (not served)");
    }
    // The division is guarded, since a very short read can measure as 0 seconds; the rate is then
    // printed as 0. Otherwise 3000000 bytes in 1.50 s give 2000000 bytes per second.
    if (r.deep)
        printf("deep: the game read %llu bytes of the served raw files in %.2f s: %.0f bytes per "
               "second\n",
               (unsigned long long)r.deepBytes, r.deepSeconds,
               r.deepSeconds > 0 ? (double)r.deepBytes / r.deepSeconds : 0.0);
    for (const Warning& w : r.warnings) {
        std::string where = w.where;
        if (w.line)
            where += (where.empty() ? "" : " ") + format("line %u", w.line);
        printf("warning: %s: %s%s%s\n", w.area.c_str(), where.c_str(), where.empty() ? "" : ": ",
               w.text.c_str());
    }
    if (r.mounted)
        printf("does: %s\n", summary(r).c_str());
    int status = statusOf(r);
    if (status == CHECK_UNUSABLE)
        printf("check: the card cannot be used\n");
    else if (status == CHECK_WARNINGS)
        printf("check: %zu warning%s\n", r.warnings.size(), r.warnings.size() == 1 ? "" : "s");
    else
        printf("check: clean\n");
}

// Builds the whole object in one string, with brackets opened and closed by hand across the
// statements, so a field must be added before the text that closes its object. Some facts without
// a value are written as null (image, path, gamePath, disc), while others such as capacity, note
// and line are left out; a reader must cope with both.
void printJson(const SimCheckInput* in, const Report& r) {
    std::string j = "{\"card\":{";
    j += "\"present\":" + std::string(r.present ? "true" : "false");
    j += ",\"image\":" + (in->image ? jsonText(in->image) : std::string("null"));
    j += ",\"mounted\":" + std::string(r.mounted ? "true" : "false");
    if (r.present)
        j += ",\"capacity\":" + jsonText(r.highCapacity ? "high" : "standard");
    if (r.mounted) {
        j += ",\"fatType\":" + jsonText(fatName(r.fsType));
        j += format(",\"volumeBytes\":%llu,\"freeBytes\":%llu,\"clusterBytes\":%u",
                    (unsigned long long)r.volumeBytes, (unsigned long long)r.freeBytes,
                    r.clusterBytes);
        j += format(",\"volumeStart\":%u", r.volumeStart);
    } else {
        // "problem" carries the short kind for programs and "reason" the sentence that the text
        // report prints.
        j += ",\"problem\":" + jsonText(r.cardProblemKind);
        j += ",\"reason\":" + jsonText(r.cardProblem);
    }
    j += ",\"partitions\":[";
    for (u32 i = 0; i < r.partitions.size(); i++) {
        const Partition& p = r.partitions[i];
        j += format("%s{\"number\":%u,\"start\":%u,\"sectors\":%u,\"type\":%u,\"holds\":",
                    i ? "," : "", p.number, p.start, p.sectors, p.type) +
             jsonText(p.holds) + "}";
    }
    // Closes the partition list and the card object together, so later card fields belong above
    // this line.
    j += "]},\"modules\":[";
    for (u32 i = 0; i < r.modules.size(); i++) {
        const ModuleFile& m = r.modules[i];
        j += std::string(i ? "," : "") + "{\"name\":" + jsonText(m.name) +
             ",\"path\":" + (m.sdPath.empty() ? std::string("null") : jsonText(m.sdPath)) +
             ",\"same\":" + (m.same ? "true" : "false") +
             ",\"textCopy\":" + (m.textCopy ? "true" : "false") + "}";
    }
    j += "],\"config\":{\"source\":" +
         (r.configSource.empty() ? std::string("null") : jsonText(r.configSource));
    if (!r.configNote.empty() && r.configSource.empty())
        j += ",\"note\":" + jsonText(r.configNote);
    j += ",\"values\":{";
    // Values and keys are paired by index: r.values must follow the order of kConfigKeys and be no
    // longer, or a value is written with another key's kind and field.
    for (u32 i = 0; i < r.values.size(); i++)
        j += std::string(i ? "," : "") + jsonText(r.values[i].first) + ":" +
             jsonValue(&kConfigKeys[i], r.values[i].second);
    j += "}},\"rawfiles\":{\"dir\":" + jsonText(r.rawDir);
    j += ",\"exists\":" + std::string(r.rawDirExists ? "true" : "false") + ",\"files\":[";
    for (u32 i = 0; i < r.files.size(); i++) {
        const RawFile& f = r.files[i];
        j += std::string(i ? "," : "") + "{\"card\":" + jsonText(f.sdPath);
        j += ",\"gamePath\":" + (f.mapped ? jsonText(f.gamePath) : std::string("null"));
        j += ",\"served\":" + std::string(f.served ? "true" : "false");
        j += ",\"disc\":" + (f.disc ? jsonText(f.disc) : std::string("null")) + "}";
    }
    // Closes the file list but not the rawfiles object, so that the deep figures can still join
    // it; the warnings line below closes it.
    j += format("],\"servedPaths\":%u", r.servedPaths);
    if (r.deep)
        j += format(",\"deepBytes\":%llu,\"deepSeconds\":%.3f", (unsigned long long)r.deepBytes,
                    r.deepSeconds);
    j += "},\"warnings\":[";
    for (u32 i = 0; i < r.warnings.size(); i++) {
        const Warning& w = r.warnings[i];
        j += std::string(i ? "," : "") + "{\"area\":" + jsonText(w.area) +
             ",\"kind\":" + jsonText(w.kind);
        if (!w.where.empty())
            j += ",\"path\":" + jsonText(w.where);
        if (w.line)
            j += format(",\"line\":%u", w.line);
        j += ",\"text\":" + jsonText(w.text) + "}";
    }
    j += format("],\"status\":%d}\n", statusOf(r));
    // The text goes out through fputs because it can hold percent signs from file names, which
    // printf would take as formats.
    fputs(j.c_str(), stdout);
}

} // namespace check
