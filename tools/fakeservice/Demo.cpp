// The demo account's tree, for the run command and the tests that follow its walk-through.
#include "fakeservice/FakeService.h"

namespace fakeservice {

// Seeds one account with devices, mount points, folders and files. The results of the calls are
// ignored, so a path that is refused is simply missing from the tree. Each path starts with the
// user's name, so trees of different users do not mix.
void addDemoTree(FakeService& svc, const std::string& user) {
    const std::string u = "/" + user;
    svc.addDevice(u + "/Laptop", "PC");
    svc.addMountPoint(u + "/Laptop/C");
    svc.addFolder(u + "/Laptop/C/Documents");
    // The empty second field leaves the type to addFile, which then takes it from the file name.
    svc.addFile(u + "/Laptop/C/Documents/readme.txt",
                FileSpec{"Welcome to Kavlocloud.\n", "", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Laptop/C/Documents/notes.txt",
                FileSpec{"Shopping: milk, bread.\n", "", {}, {}, "COMPLETED", false});
    svc.addFolder(u + "/Laptop/C/Pictures");
    // Filler bytes, not a picture: the thumbnail request looks only at the type given here.
    svc.addFile(u + "/Laptop/C/Pictures/beach.jpg",
                FileSpec{std::string(2048, 'j'), "image/jpeg", {}, {}, "COMPLETED", false});
    // No call adds Music first: addFile does not ask for an existing parent, while an upload over
    // HTTP does.
    svc.addFile(u + "/Laptop/C/Music/summer song.mp3",
                FileSpec{std::string(4096, 'm'), "audio/mpeg", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Laptop/C/Videos/holiday.mp4",
                FileSpec{std::string(8192, 'v'), "video/mp4", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Kavlo/Sync/todo.txt", FileSpec{"1. Back up the phone\n", "", {}, {}, "COMPLETED", false});
    // The last field puts the file in the trash: the node stays and is marked deleted.
    svc.addFile(u + "/Laptop/C/Documents/old.txt", FileSpec{"old draft\n", "", {}, {}, "COMPLETED", true});
    svc.addFolder(u + "/Laptop/C/Old photos", true);
    svc.addMountPoint(u + "/Laptop/D");
    svc.addFolder(u + "/Laptop/D/Projects/2026/Garden");
    svc.addFile(u + "/Laptop/D/Projects/2026/Garden/plan.pdf",
                FileSpec{"%PDF-1.4 plan\n", "application/pdf", {}, {}, "COMPLETED", false});
    svc.addDevice(u + "/Office PC", "PC");
    svc.addMountPoint(u + "/Office PC/C");
    svc.addFolder(u + "/Office PC/C/Reports");
    svc.addFile(u + "/Office PC/C/Reports/q1.xlsx", FileSpec{std::string(4096, 'x'), "", {}, {}, "COMPLETED", false});
    svc.addDevice(u + "/My phone", "IPHONE");
    // A folder long enough to page.
    svc.addFolder(u + "/Office PC/C/Scans");
    // Names run from scan-1001 to scan-1120, all four digits, so sorting by name is also sorting
    // by number.
    for (int i = 1; i <= 120; ++i)
        svc.addFile(u + "/Office PC/C/Scans/scan-" + std::to_string(1000 + i) + ".txt",
                    FileSpec{"scan " + std::to_string(i) + "\n", "", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Kavlo/Sync/shopping.txt", FileSpec{"milk, bread\n", "", {}, {}, "COMPLETED", false});
    // Must follow the addFolder call for a path below it: shareFolder makes no folder and answers
    // "" when there is none.
    svc.shareFolder(u + "/Laptop/D/Projects", {}, "Projects");
    svc.addFile(u + "/Kavlo/Archive/2019 taxes.pdf",
                FileSpec{"%PDF-1.4 taxes\n", "application/pdf", {}, {}, "COMPLETED", false});
}

void addSecondDemoTree(FakeService& svc, const std::string& user) {
    const std::string u = "/" + user;
    svc.addDevice(u + "/Tablet", "PC");
    svc.addMountPoint(u + "/Tablet/C");
    svc.addFolder(u + "/Tablet/C/Recipes");
    svc.addFile(u + "/Tablet/C/Recipes/pancakes.txt", FileSpec{"Flour, milk, eggs.\n", "", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Kavlo/Sync/ideas.txt", FileSpec{"A garden shed.\n", "", {}, {}, "COMPLETED", false});
}

}  // namespace fakeservice
