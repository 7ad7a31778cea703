// Which media the bench image may write, written once: its own results partition, and
// nothing else. A results partition is the third partition of a disk that begins with
// the image's ISO 9660 file system (volume ID "TXBTEST_..."), lies beyond that file
// system, has the size the image gives it, and holds a FAT file system labelled
// TXBTEST; where the boot named a FAT serial number (GRUB's txbstick=), that serial too.
// Everything here only reads: sysfs for the partitions, the block devices opened
// read-only for their first sectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The results partition's size as the image's build makes it (image/build.sh:
// results_mib), in 512-byte sectors.
constexpr unsigned long long results_sectors = 16ULL * 2048;

// What a FAT file system's first sectors say of it.
struct FatFacts {
  bool fat = false;          // a FAT boot sector with an extended boot signature
  std::string serial;        // XXXX-XXXX, as blkid and GRUB show it
  std::string label;         // the volume label (the root folder's entry, else the boot sector's), trimmed
};

// Reads the boot sector (at least 512 bytes) for the serial and the boot sector's label.
FatFacts read_fat_boot_sector(std::string_view sector);

// What the rule looks at of one partition.
struct PartitionFacts {
  std::string name;                 // the kernel's name, e.g. sdb3
  std::string disk;                 // the disk it is on, e.g. sdb
  int number = 0;                   // its number on the disk
  unsigned long long start = 0;     // in 512-byte sectors
  unsigned long long size = 0;      // in 512-byte sectors
  std::string medium;               // "stick" (USB), "card" (SD/MMC), "disk" (IDE, SATA, CompactFlash...)
  std::string volume_descriptor;    // the disk's 2,048 bytes at 32 KiB, where ISO 9660 keeps its first
  FatFacts fat;
};

// Why the partition is not the image's results partition (a phrase for the screen),
// empty when it is.
std::string results_partition_problem(const PartitionFacts& p);

// Where the machine's facts are: the real ones by default, a made-up tree in tests.
struct MediaPaths {
  std::string sys_block = "/sys/class/block";
  std::string dev = "/dev";
};

// Reads one partition's facts; false when it is no partition or cannot be read.
bool read_partition(const MediaPaths& paths, const std::string& name, PartitionFacts& facts);

// The kernel's names of every partition there is now, sorted.
std::vector<std::string> list_partitions(const MediaPaths& paths);

// The outcome of a search: the one results partition to use (its device and the
// medium's word), or why none is used.
struct FoundResults {
  std::string device;  // e.g. /dev/sdb3; empty when none
  std::string medium;
  std::string why;     // for the screen, when none is used
  int fitting = 0;     // how many results partitions (with the serial) there are
};

// Among the partitions' facts: the one results partition with `serial` (any serial when
// it is empty, as on a network boot). Two or more that fit, or a partition that has the
// serial but is not a results partition, leave none used, with the reason.
FoundResults choose_results(const std::vector<PartitionFacts>& partitions, std::string_view serial);

// The search as the boot does it: the media are still being found when it starts, so
// it looks again every quarter second until the serial (without one: a results
// partition) has appeared and the partitions have not changed for a second, for at most
// `wait_ms`.
FoundResults find_results(const MediaPaths& paths, std::string_view serial, int wait_ms);
