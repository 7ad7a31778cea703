#include "media.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

unsigned le16(std::string_view s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
unsigned long le32(std::string_view s, std::size_t at) {
  return le16(s, at) | static_cast<unsigned long>(le16(s, at + 2)) << 16;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return std::string(s);
}

// A sysfs attribute's first line; empty when there is none.
std::string attribute(const std::string& path) {
  char buf[256];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return {};
  std::string s(buf, static_cast<std::size_t>(n));
  return s.substr(0, s.find('\n'));
}

bool number_of(const std::string& text, unsigned long long& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// `size` bytes at `offset` of a block device opened read-only; short when it ends first.
std::string read_at(const std::string& path, unsigned long long offset, std::size_t size) {
  std::string out(size, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  out.resize(done);
  return out;
}

// The volume label entry of a FAT root folder's first entries, trimmed; empty for none.
std::string root_label(std::string_view entries) {
  for (std::size_t at = 0; at + 32 <= entries.size(); at += 32) {
    const auto first = static_cast<unsigned char>(entries[at]);
    if (first == 0) break;  // the end of the folder
    const auto attributes = static_cast<unsigned char>(entries[at + 11]);
    if (first == 0xE5 || (attributes & 0x0F) == 0x0F) continue;  // deleted, or a long name's part
    if (attributes & 0x08) return trimmed(entries.substr(at, 11));
  }
  return {};
}

// The label as GRUB and blkid take it: the root folder's volume label entry, else the
// boot sector's. Reads the root folder's first 16 sectors.
std::string fat_label(const std::string& device, std::string_view sector, const FatFacts& fat) {
  const unsigned bytes = le16(sector, 0x0B);
  const unsigned per_cluster = static_cast<unsigned char>(sector[0x0D]);
  const unsigned reserved = le16(sector, 0x0E);
  const unsigned fats = static_cast<unsigned char>(sector[0x10]);
  if (bytes < 512 || bytes > 4096 || (bytes & (bytes - 1)) != 0 || per_cluster == 0 || fats == 0) {
    return fat.label;
  }
  unsigned long long root;
  const unsigned long fat16_size = le16(sector, 0x16);
  if (fat16_size != 0) {
    root = reserved + static_cast<unsigned long long>(fats) * fat16_size;
  } else {
    const unsigned long long cluster = le32(sector, 0x2C);
    if (cluster < 2) return fat.label;
    root = reserved + static_cast<unsigned long long>(fats) * le32(sector, 0x24) + (cluster - 2) * per_cluster;
  }
  const std::string entries = read_at(device, root * bytes, 16 * bytes);
  const std::string label = root_label(entries);
  return label.empty() ? fat.label : label;
}

void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

FatFacts read_fat_boot_sector(std::string_view sector) {
  FatFacts fat;
  if (sector.size() < 512 || static_cast<unsigned char>(sector[510]) != 0x55 ||
      static_cast<unsigned char>(sector[511]) != 0xAA) {
    return fat;
  }
  // The extended boot signature 0x29 and "FAT" at their places: after the FAT12 and
  // FAT16 boot sector's fields at 0x26, after FAT32's at 0x42.
  for (const std::size_t at : {std::size_t{0x26}, std::size_t{0x42}}) {
    if (static_cast<unsigned char>(sector[at]) == 0x29 && sector.substr(at + 0x10, 3) == "FAT") {
      const unsigned long serial = le32(sector, at + 1);
      char text[10];
      std::snprintf(text, sizeof text, "%04lX-%04lX", serial >> 16, serial & 0xFFFF);
      fat.fat = true;
      fat.serial = text;
      fat.label = trimmed(sector.substr(at + 5, 11));
      if (fat.label == "NO NAME") fat.label.clear();
      return fat;
    }
  }
  return fat;
}

std::string results_partition_problem(const PartitionFacts& p) {
  if (p.disk.empty() || p.number != 3) return "it is not the third partition of a disk";
  const std::string_view v = p.volume_descriptor;
  // ISO 9660's primary volume descriptor: type 1, "CD001", version 1; its volume ID at 40.
  if (v.size() < 2048 || v[0] != 1 || v.substr(1, 5) != "CD001" || v[6] != 1 ||
      v.substr(40, 8) != "TXBTEST_") {
    return "its disk does not begin with the bench image";
  }
  // The volume's size in 2,048-byte blocks, as both-byte-order fields give it (the
  // little-endian half at 80).
  const unsigned long long image_end = static_cast<unsigned long long>(le32(v, 80)) * 4;
  if (p.start < image_end) return "it lies inside the image's own file system";
  if (p.size != results_sectors) return "it is not the size the image gives its results partition";
  if (!p.fat.fat) return "it holds no FAT file system";
  if (p.fat.label != "TXBTEST") return "its label is not TXBTEST";
  return {};
}

bool read_partition(const MediaPaths& paths, const std::string& name, PartitionFacts& facts) {
  facts = PartitionFacts{};
  facts.name = name;
  const std::string at = paths.sys_block + "/" + name;
  unsigned long long number = 0;
  if (!number_of(attribute(at + "/partition"), number) || number > 255) return false;
  facts.number = static_cast<int>(number);
  if (!number_of(attribute(at + "/start"), facts.start) || !number_of(attribute(at + "/size"), facts.size)) {
    return false;
  }
  // The partition's folder in sysfs is inside its disk's, which tells how the disk is
  // attached.
  char real[PATH_MAX];
  if (realpath(at.c_str(), real) == nullptr) return false;
  std::string path = real;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string disk_path = path.substr(0, slash);
  facts.disk = disk_path.substr(disk_path.rfind('/') + 1);
  facts.medium = disk_path.find("/usb") != std::string::npos   ? "stick"
                 : disk_path.find("/mmc") != std::string::npos ? "card"
                                                               : "disk";
  const std::string device = paths.dev + "/" + name;
  facts.volume_descriptor = read_at(paths.dev + "/" + facts.disk, 16 * 2048, 2048);
  const std::string sector = read_at(device, 0, 512);
  facts.fat = read_fat_boot_sector(sector);
  if (facts.fat.fat) facts.fat.label = fat_label(device, sector, facts.fat);
  return true;
}

std::vector<std::string> list_partitions(const MediaPaths& paths) {
  std::vector<std::string> names;
  DIR* d = opendir(paths.sys_block.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (access((paths.sys_block + "/" + name + "/partition").c_str(), F_OK) == 0) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

FoundResults choose_results(const std::vector<PartitionFacts>& partitions, std::string_view serial) {
  FoundResults found;
  std::vector<const PartitionFacts*> fit;
  std::string refused;  // the first partition with the serial that is no results partition
  for (const PartitionFacts& p : partitions) {
    if (!serial.empty() && p.fat.serial != serial) continue;
    const std::string problem = results_partition_problem(p);
    if (problem.empty()) fit.push_back(&p);
    else if (!serial.empty() && refused.empty()) refused = p.name + " has the serial number " + std::string(serial) +
                                                          " but is not the results partition of a medium made from "
                                                          "the image (" + problem + ")";
  }
  found.fitting = static_cast<int>(fit.size());
  if (fit.size() == 1) {
    found.device = "/dev/" + fit[0]->name;
    found.medium = fit[0]->medium;
    return found;
  }
  if (fit.size() > 1) {
    std::string names;
    for (const PartitionFacts* p : fit) names += (names.empty() ? "" : ", ") + p->name;
    found.why = std::string(serial.empty() ? "two media made from the image" : "two media made from the same image") +
                " are in the PC: " + names + "; take out all but one to save reports";
  } else if (!refused.empty()) {
    found.why = refused + ", so nothing is written to it";
  } else if (!serial.empty()) {
    found.why = "the results partition TXBTEST (" + std::string(serial) + ") did not appear";
  } else {
    found.why = "booted over the network with no stick made from the image in the PC: "
                "put one in before the boot to save reports on it";
  }
  return found;
}

FoundResults find_results(const MediaPaths& paths, std::string_view serial, int wait_ms) {
  std::vector<std::string> last;
  int steady_ms = 0;
  for (int waited = 0;; waited += 250) {
    const std::vector<std::string> now = list_partitions(paths);
    steady_ms = now == last ? steady_ms + 250 : 0;
    last = now;
    std::vector<PartitionFacts> facts;
    for (const std::string& name : now) {
      PartitionFacts p;
      if (read_partition(paths, name, p)) facts.push_back(std::move(p));
    }
    const FoundResults found = choose_results(facts, serial);
    // The search waits for the serial it was given, or without one for a results
    // partition; then for the media to stop coming (a second medium from the same image
    // may still be on its way).
    bool seen = serial.empty() && found.fitting > 0;
    for (const PartitionFacts& p : facts) seen = seen || (!serial.empty() && p.fat.serial == serial);
    if ((seen && steady_ms >= 1000) || waited >= wait_ms) return found;
    sleep_ms(250);
  }
}
