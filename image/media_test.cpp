// The rule of which media the bench image may write, over a made-up machine: a sysfs
// tree of partitions (each inside its disk's folder, as the kernel lays them out) and
// their block devices as plain files holding the first sectors a medium made from the
// image has: the image's ISO 9660 volume descriptor on the disk, a FAT boot sector and
// root folder on the partition.
#include "media.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

void put16(std::string& s, std::size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& s, std::size_t at, unsigned long v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16 & 0xFFFF);
}

// One partition of the made-up machine, and what its media hold.
struct Medium {
  std::string disk = "sdb";
  int number = 3;
  bool usb = true;
  bool image = true;                      // the disk begins with the image's ISO 9660 file system
  unsigned long image_blocks = 20000;     // its size in 2,048-byte blocks
  unsigned long long start = 90000;       // the partition's start, in sectors
  unsigned long long size = results_sectors;
  unsigned long serial = 0x1A2B3C4D;
  std::string boot_label = "TXBTEST";     // the boot sector's label
  std::string root_label = "TXBTEST";     // the root folder's volume label entry ("" for none)
  bool fat32 = false;
};

std::string padded(const std::string& s, std::size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// A FAT file system's first sectors: the boot sector, the FATs (left empty) and the root
// folder with its volume label entry.
std::string fat_sectors(const Medium& m) {
  std::string s(64 * 512, '\0');
  s[0] = static_cast<char>(0xEB);
  put16(s, 0x0B, 512);
  s[0x0D] = 1;           // sectors a cluster
  put16(s, 0x0E, 1);     // reserved sectors
  s[0x10] = 2;           // FATs
  std::size_t root = 0, at = 0x26;
  if (m.fat32) {
    put32(s, 0x24, 4);   // sectors a FAT
    put32(s, 0x2C, 2);   // the root folder's first cluster
    root = 1 + 2 * 4;
    at = 0x42;
  } else {
    put16(s, 0x11, 512);  // root folder entries
    put16(s, 0x16, 8);    // sectors a FAT
    root = 1 + 2 * 8;
  }
  put32(s, 0x20, static_cast<unsigned long>(m.size));
  s[at] = 0x29;
  put32(s, at + 1, m.serial);
  s.replace(at + 5, 11, padded(m.boot_label, 11));
  s.replace(at + 0x10, 8, m.fat32 ? "FAT32   " : "FAT16   ");
  s[510] = 0x55;
  s[511] = static_cast<char>(0xAA);
  std::size_t e = root * 512;
  // A deleted entry and a long name's part before the label: neither is the label.
  s[e] = static_cast<char>(0xE5);
  s[e + 11] = 0x08;
  e += 32;
  s[e] = 'X';
  s[e + 11] = 0x0F;
  e += 32;
  if (!m.root_label.empty()) {
    s.replace(e, 11, padded(m.root_label, 11));
    s[e + 11] = 0x08;
  }
  return s;
}

std::string disk_sectors(const Medium& m) {
  std::string s(16 * 2048 + 2048, '\0');
  if (m.image) {
    std::string v(2048, ' ');
    v[0] = 1;
    v.replace(1, 5, "CD001");
    v[6] = 1;
    v.replace(40, 32, padded("TXBTEST_2_10", 32));
    put32(v, 80, m.image_blocks);
    s.replace(16 * 2048, 2048, v);
  }
  return s;
}

class Machine : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("media_test_" + std::to_string(getpid()) + "_" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/class/block");
    fs::create_directories(root_ / "dev");
    paths_.sys_block = (root_ / "sys/class/block").string();
    paths_.dev = (root_ / "dev").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  void add(const Medium& m) {
    const std::string bus = m.usb ? "pci0000:00/0000:00:04.0/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0"
                                  : "pci0000:00/0000:00:01.1/ata1/host0/target0:0:0/0:0:0:0";
    const std::string name = m.disk + std::to_string(m.number);
    const fs::path disk = root_ / "sys/devices" / bus / "block" / m.disk;
    const fs::path part = disk / name;
    fs::create_directories(part);
    write(part / "partition", std::to_string(m.number) + "\n");
    write(part / "start", std::to_string(m.start) + "\n");
    write(part / "size", std::to_string(m.size) + "\n");
    fs::create_directory_symlink(part, root_ / "sys/class/block" / name);
    if (!fs::exists(root_ / "dev" / m.disk)) write(root_ / "dev" / m.disk, disk_sectors(m));
    write(root_ / "dev" / name, fat_sectors(m));
  }

  FoundResults find(const std::string& serial) { return find_results(paths_, serial, 0); }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root_;
  MediaPaths paths_;
};

TEST(FatBootSector, GivesTheSerialAsBlkidShowsItAndTheLabel) {
  Medium m;
  m.serial = 0x0D24D03F;
  FatFacts f = read_fat_boot_sector(fat_sectors(m));
  EXPECT_TRUE(f.fat);
  EXPECT_EQ(f.serial, "0D24-D03F");
  EXPECT_EQ(f.label, "TXBTEST");
  m.fat32 = true;
  f = read_fat_boot_sector(fat_sectors(m));
  EXPECT_EQ(f.serial, "0D24-D03F");
  EXPECT_EQ(f.label, "TXBTEST");
  std::string no_signature = fat_sectors(m);
  no_signature[511] = 0;
  EXPECT_FALSE(read_fat_boot_sector(no_signature).fat);
  EXPECT_FALSE(read_fat_boot_sector(std::string(100, '\0')).fat);
}

TEST_F(Machine, TheImagesResultsPartitionOnAStickIsUsed) {
  add(Medium{});
  const FoundResults f = find("1A2B-3C4D");
  EXPECT_EQ(f.device, "/dev/sdb3") << f.why;
  EXPECT_EQ(f.medium, "stick");
}

TEST_F(Machine, ADiskIsNamedAsOne) {
  Medium m;
  m.disk = "sda";
  m.usb = false;
  add(m);
  const FoundResults f = find("1A2B-3C4D");
  EXPECT_EQ(f.device, "/dev/sda3") << f.why;
  EXPECT_EQ(f.medium, "disk");
}

// A partition with the serial GRUB named that is not the image's own: nothing is
// written to it, and the screen says which and why.
struct RefusedCase {
  const char* what;
  Medium medium;
  const char* why;
};

class Refused : public Machine, public testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, APartitionWithTheSerialThatIsNotTheImagesIsNotUsed) {
  add(GetParam().medium);
  const FoundResults f = find("1A2B-3C4D");
  EXPECT_EQ(f.device, "");
  EXPECT_NE(f.why.find(" has the serial number 1A2B-3C4D but is not the results partition of a medium made from the image ("),
            std::string::npos) << f.why;
  EXPECT_NE(f.why.find("), so nothing is written to it"), std::string::npos) << f.why;
  EXPECT_NE(f.why.find(GetParam().why), std::string::npos) << f.why;
}

Medium changed(void (*change)(Medium&)) {
  Medium m;
  change(m);
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Media, Refused,
    testing::Values(
        // The PC's own EFI system partition, the first of its disk, with that serial.
        RefusedCase{"first", changed([](Medium& m) { m.number = 1; m.image = false; m.usb = false; }),
                    "not the third partition"},
        RefusedCase{"plain", changed([](Medium& m) { m.image = false; }), "does not begin with the bench image"},
        RefusedCase{"label", changed([](Medium& m) { m.root_label = "DATA"; }), "label is not TXBTEST"},
        RefusedCase{"size", changed([](Medium& m) { m.size = results_sectors + 1; }), "not the size"},
        // Where the image's own file system is: 20,000 blocks are 80,000 sectors.
        RefusedCase{"inside", changed([](Medium& m) { m.start = 79999; }), "inside the image's own file system"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.what); });

TEST_F(Machine, TheRootFoldersLabelIsTheOneThatCounts) {
  // Renamed on another PC: the root folder's entry changes, the boot sector's stays.
  Medium m;
  m.boot_label = "NO NAME";
  add(m);
  EXPECT_EQ(find("1A2B-3C4D").device, "/dev/sdb3");
  Medium other;
  other.disk = "sdc";
  other.serial = 0x11112222;
  other.root_label = "";  // none: the boot sector's
  add(other);
  EXPECT_EQ(find("1111-2222").device, "/dev/sdc3");
  Medium renamed;
  renamed.disk = "sdd";
  renamed.serial = 0x33334444;
  renamed.root_label = "PHOTOS";
  add(renamed);
  EXPECT_EQ(find("3333-4444").device, "");
}

TEST_F(Machine, TwoMediaFromTheSameImageLeaveBothUnwritten) {
  add(Medium{});
  Medium second;
  second.disk = "sdc";
  add(second);
  const FoundResults f = find("1A2B-3C4D");
  EXPECT_EQ(f.device, "");
  EXPECT_NE(f.why.find("two media made from the same image are in the PC: sdb3, sdc3; take out all but one"), std::string::npos) << f.why;
}

TEST_F(Machine, ASerialThatIsNowhereIsSaidToBeMissing) {
  add(Medium{});
  const FoundResults f = find("9999-0000");
  EXPECT_EQ(f.device, "");
  EXPECT_NE(f.why.find("(9999-0000) did not appear"), std::string::npos) << f.why;
}

TEST_F(Machine, ANetworkBootUsesTheOneResultsPartitionInThePC) {
  Medium own;  // the PC's own disk: an EFI system partition, not the image's
  own.disk = "sda";
  own.number = 1;
  own.image = false;
  own.usb = false;
  own.serial = 0x55556666;
  add(own);
  EXPECT_NE(find("").why.find("put one in before the boot"), std::string::npos);
  Medium stick;
  stick.serial = 0x77778888;
  add(stick);
  const FoundResults f = find("");
  EXPECT_EQ(f.device, "/dev/sdb3") << f.why;
  Medium another;
  another.disk = "sdc";
  add(another);
  EXPECT_NE(find("").why.find("two media made from the image are in the PC: sdb3, sdc3"), std::string::npos);
}

}  // namespace
