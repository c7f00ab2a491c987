// queldor-batch --slurm against a real Slurm: each test starts a private
// single-node one of its own (scripts/local-slurm: its own munged, slurmctld
// and slurmd, state, ports and slurm.conf) and stops it after, by the
// process ids it started, however the test went.
#include "app/run_folder.h"
#include "pyramid/batch.h"
#include "pyramid/folder_lock.h"
#include "pyramid/runner.h"

#include "stand_ins.h"
#include "tiff_fixtures.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

using namespace std::chrono_literals;

const std::string local_slurm = std::string(SOURCE_DIR) + "/scripts/local-slurm";

fixture::Rgba pattern(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 3),
          static_cast<std::uint8_t>(x + y), 255};
}

bool installed(const std::string &program) {
  return on_path(program) || on_path("/usr/sbin/" + program);
}

// Whether the process is still the one started for the Slurm in `folder`.
bool still_ours(pid_t pid, const std::string &folder) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string command((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  return command.find(folder) != std::string::npos;
}

// As fixture::eventually, but a poll here runs Slurm's commands: a tenth of
// a second apart is often enough.
bool eventually(const std::function<bool()> &done) {
  return fixture::eventually(done, fixture::patience, 100ms);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Standard error without the line the submission begins with, which names
// the job: what remains is the report.
std::string report_part(const std::string &err) {
  std::string kept;
  for (const std::string &line : lines_of(err))
    if (line.rfind("queldor-batch: submitted job ", 0) != 0)
      kept += line + "\n";
  return kept;
}

class Slurm : public testing::Test {
protected:
  void SetUp() override {
    for (const char *program :
         {"munged", "mungekey", "slurmctld", "slurmd", "sbatch", "squeue",
          "scancel"})
      if (!installed(program))
        GTEST_SKIP() << program << " is not installed; scripts/install-deps.sh "
                     << "installs slurm-wlm and munge";
    const fixture::Output started = fixture::output_of(
        {local_slurm, "start", slurm_.path(), "--owner",
         std::to_string(getpid())});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_EQ(started.out,
              "export SLURM_CONF=" + slurm_.path() + "/slurm.conf\n");
    setenv("SLURM_CONF", (slurm_.path() + "/slurm.conf").c_str(), 1);
    std::istringstream pids(fixture::read_bytes(slurm_.file("pids")));
    for (std::string name; pids >> name;) {
      pid_t pid = 0;
      pids >> pid;
      std::string rest;
      std::getline(pids, rest);
      started_[name] = pid;
    }
    ASSERT_EQ(started_.size(), 4u) << "munged, slurmctld, slurmd, the watcher";
  }

  void TearDown() override {
    if (started_.empty())
      return;
    const fixture::Output stopped =
        fixture::output_of({local_slurm, "stop", slurm_.path()});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    unsetenv("SLURM_CONF");
    for (const auto &[name, pid] : started_)
      EXPECT_FALSE(still_ours(pid, slurm_.path())) << name << " still runs";
  }

  static fixture::Output batch(const std::vector<std::string> &arguments,
                               const std::string &folder) {
    return fixture::run_queldor_batch(arguments, folder);
  }

  // `--report` once every task has ended.
  static fixture::Output final_report(const std::string &run,
                                      const std::string &folder) {
    fixture::Output report;
    EXPECT_TRUE(eventually([&] {
      report = batch({"--report", run}, folder);
      return report.err.find("still running") == std::string::npos;
    })) << report.err;
    return report;
  }

private:
  fixture::TempDir slurm_;
  std::map<std::string, pid_t> started_;
};

// Images named i00.tif.., each of its own width so that the tasks get
// different shares; each in a folder of its own (dNN) when `folders`.
std::vector<std::string> write_images(const fixture::TempDir &dir, int count,
                                      int broken, bool folders) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    const std::string path =
        (folders ? "d" + number + "/" : "") + "i" + number + ".tif";
    if (folders)
      mkdir(dir.file("d" + number).c_str(), 0755);
    if (i == broken)
      fixture::write_bytes(dir.file(path), "not a TIFF");
    else
      fixture::write_tiff(dir.file(path),
                          {{std::uint32_t(200 + 45 * ((i * 5) % 12)), 150,
                            pattern}});
    paths.push_back(path);
  }
  return paths;
}

std::string pyramid_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos
             ? "conv_" + path
             : path.substr(0, slash + 1) + "conv_" + path.substr(slash + 1);
}

// The task each image goes to, as queldor-batch deals them.
std::vector<int> tasks_of(const fixture::TempDir &dir,
                          const std::vector<std::string> &paths, int tasks) {
  BatchSettings settings;
  settings.prefix = "conv_";
  for (const std::string &path : paths) {
    const std::size_t slash = path.rfind('/');
    settings.images.push_back(
        {slash == std::string::npos ? dir.path()
                                    : dir.file(path.substr(0, slash)),
         path.substr(slash + 1), 1, std::nullopt});
  }
  return image_tasks(settings, tasks);
}

std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string> &more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

timespec mtime_of(const std::string &path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mtim;
}

} // namespace

TEST_F(Slurm, TwelveImagesOneBrokenInFourTasks) {
  fixture::TempDir dir, alone;
  const std::vector<std::string> images = write_images(dir, 12, 7, false);
  write_images(alone, 12, 7, false);
  const std::vector<std::string> options = {"-l", "2", "-j", "1"};
  const fixture::Output ran = batch(
      with(with({"--slurm", "--tasks", "4", "--run-dir", "run"}, options),
           images),
      dir.path());
  EXPECT_EQ(ran.status, 1) << ran.err;
  const fixture::Output local = batch(with(options, images), alone.path());
  EXPECT_EQ(local.status, 1) << local.err;
  // The report is a local run's, the pyramids in the list's order.
  EXPECT_EQ(ran.out, local.out);
  EXPECT_EQ(report_part(ran.err), local.err);
  EXPECT_EQ(local.err, "queldor-batch: i07.tif: not a TIFF file: it looks "
                       "like text\n"
                       "queldor-batch: 1 of 12 images were not made\n");
  for (int i = 0; i < 12; ++i) {
    const std::string pyramid = pyramid_of(images[std::size_t(i)]);
    if (i == 7) {
      EXPECT_FALSE(fixture::exists(dir.file(pyramid)));
      continue;
    }
    EXPECT_EQ(fixture::read_bytes(dir.file(pyramid)),
              fixture::read_bytes(alone.file(pyramid)))
        << pyramid;
  }
  for (int task = 0; task < 4; ++task) {
    const run_folder::TaskRecords records =
        run_folder::read_task_report(dir.file("run"), task);
    EXPECT_TRUE(records.found && records.finished) << "task " << task;
    EXPECT_FALSE(records.ends.empty()) << "task " << task;
  }
  const fixture::Output again = batch({"--report", "run"}, dir.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, ran.out);
  EXPECT_EQ(again.err, report_part(ran.err));
}

TEST_F(Slurm, ACancelledTaskLeavesExactlyItsUnfinishedImagesToUpdate) {
  fixture::TempDir dir;
  const std::vector<std::string> images = write_images(dir, 12, -1, true);
  const std::vector<int> task_of = tasks_of(dir, images, 4);
  // The task with most images waits at its second image's folder, which
  // the test holds, until it is cancelled.
  int task = 0;
  for (int t = 1; t < 4; ++t)
    if (std::count(task_of.begin(), task_of.end(), t) >
        std::count(task_of.begin(), task_of.end(), task))
      task = t;
  std::vector<std::string> its;
  for (std::size_t i = 0; i < images.size(); ++i)
    if (task_of[i] == task)
      its.push_back(images[i]);
  ASSERT_GE(its.size(), 2u);
  FolderLock held;
  ASSERT_EQ(held.try_take(dir.file(its[1].substr(0, 3))),
            FolderLock::Outcome::held);

  const std::vector<std::string> options = {"--slurm", "--tasks", "4", "-l",
                                            "1", "-j", "1"};
  const fixture::Output submitted = batch(
      with(with(options, {"--no-wait", "--run-dir", "run"}), images),
      dir.path());
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  const std::string job = lines_of(submitted.out).at(0);
  ASSERT_TRUE(eventually([&] {
    return !run_folder::read_task_report(dir.file("run"), task).ends.empty();
  }));
  ASSERT_TRUE(run_command({"scancel", job + "_" + std::to_string(task)})
                  .succeeded());
  const fixture::Output report = final_report("run", dir.path());
  EXPECT_EQ(report.status, 1);
  std::string unfinished, made_again;
  for (std::size_t i = 1; i < its.size(); ++i) {
    unfinished += "queldor-batch: " + its[i] + ": not finished: task " +
                  std::to_string(task) + " ended CANCELLED\n";
    made_again += pyramid_of(its[i]) + "\n";
  }
  EXPECT_EQ(report.err, unfinished + "queldor-batch: " +
                            std::to_string(its.size() - 1) +
                            " of 12 images were not made\n");
  held.release();

  // The same command again with --update makes exactly those; the others'
  // files are not touched.
  std::map<std::string, timespec> before;
  for (const std::string &image : images)
    if (fixture::exists(dir.file(pyramid_of(image))))
      before[image] = mtime_of(dir.file(pyramid_of(image)));
  EXPECT_EQ(before.size(), 12 - (its.size() - 1));
  const fixture::Output update =
      batch(with(with(options, {"--update"}), images), dir.path());
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, made_again);
  EXPECT_EQ(report_part(update.err),
            "queldor-batch: " + std::to_string(before.size()) +
                " of 12 images were up to date, not made again\n");
  for (const auto &[image, time] : before) {
    const timespec now = mtime_of(dir.file(pyramid_of(image)));
    EXPECT_TRUE(now.tv_sec == time.tv_sec && now.tv_nsec == time.tv_nsec)
        << image;
  }
  for (const std::string &image : images)
    EXPECT_EQ(fixture::directory_count(dir.file(pyramid_of(image))), 2)
        << image;
}

TEST_F(Slurm, NoWaitThenReportGivesTheSameReport) {
  fixture::TempDir waited, later;
  const std::vector<std::string> images = write_images(waited, 7, 3, true);
  write_images(later, 7, 3, true);
  const std::vector<std::string> options = {"--slurm", "--tasks", "3", "-l",
                                            "1", "-j", "1", "--run-dir",
                                            "run"};
  const fixture::Output ran = batch(with(options, images), waited.path());
  EXPECT_EQ(ran.status, 1) << ran.err;

  // One task is held at an image's folder, so the report meanwhile says
  // it runs.
  const int held_task = tasks_of(later, images, 3)[0];
  FolderLock held;
  ASSERT_EQ(held.try_take(later.file(images[0].substr(0, 3))),
            FolderLock::Outcome::held);
  const fixture::Output submitted =
      batch(with(with(options, {"--no-wait"}), images), later.path());
  EXPECT_EQ(submitted.status, 0) << submitted.err;
  EXPECT_EQ(submitted.err, "");
  const std::vector<std::string> printed = lines_of(submitted.out);
  ASSERT_EQ(printed.size(), 2u) << submitted.out;
  const std::string &job = printed[0];
  EXPECT_EQ(job.find_first_not_of("0123456789"), std::string::npos) << job;
  EXPECT_EQ(printed[1], "queldor-batch --report " + later.file("run"));
  const std::string running = "queldor-batch: task " +
                              std::to_string(held_task) + " of 3 of job " +
                              job + " is still running or waiting to run\n";
  fixture::Output meanwhile;
  EXPECT_TRUE(eventually([&] {
    meanwhile = batch({"--report", later.file("run")}, later.path());
    return meanwhile.err.find("queldor-batch: " + images[0] +
                              ": not finished yet: task " +
                              std::to_string(held_task) + " is RUNNING\n") !=
               std::string::npos &&
           meanwhile.err.find(running) != std::string::npos;
  })) << meanwhile.err;
  EXPECT_EQ(meanwhile.status, 1);
  held.release();

  const fixture::Output report = final_report(later.file("run"), later.path());
  EXPECT_EQ(report.status, ran.status);
  EXPECT_EQ(report.out, ran.out);
  EXPECT_EQ(report.err, report_part(ran.err));
}

TEST_F(Slurm, CtrlCWhileWaitingCancelsTheJob) {
  fixture::TempDir dir;
  const std::vector<std::string> images = write_images(dir, 4, -1, true);
  const int held_task = tasks_of(dir, images, 2)[0];
  FolderLock held;
  ASSERT_EQ(held.try_take(dir.file(images[0].substr(0, 3))),
            FolderLock::Outcome::held);
  std::vector<std::string> environment;
  for (char **e = environ; *e; ++e)
    environment.push_back(*e);
  stand_in::Background run(
      {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path(),
       QUELDOR_BATCH_PATH, "--slurm", "--tasks", "2", "--run-dir", "run",
       "-l", "1", "-j", "1", images[0], images[1], images[2], images[3]},
      environment);
  // Once the other task has ended, only the held one is left running.
  ASSERT_TRUE(eventually([&] {
    return run_folder::read_task_report(dir.file("run"), 1 - held_task)
        .finished;
  }));
  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  EXPECT_EQ(run.wait_for_end(180s), 130) << run.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("queldor-batch: cancelling job "), std::string::npos)
      << err;
  EXPECT_NE(err.find("queldor-batch: " + images[0] + ": not finished: task " +
                     std::to_string(held_task) + " ended CANCELLED\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("queldor-batch: stopped by signal 2 (Interrupt)\n"),
            std::string::npos)
      << err;
  // What the other task made is reported as made.
  const std::vector<int> task_of = tasks_of(dir, images, 2);
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (task_of[i] != held_task) {
      EXPECT_NE(run.out().find(pyramid_of(images[i]) + "\n"), std::string::npos)
          << run.out();
    }
  }
  const CapturedRun queue = run_captured(
      {"squeue", "--noheader", "--states=RUNNING,PENDING", "--format=%A"});
  EXPECT_EQ(queue.out, "");
}

TEST_F(Slurm, ARefusedSubmissionRemovesTheRunFolder) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{40, 30, pattern}});
  const fixture::Output ran = batch(
      {"--slurm", "--sbatch-option=--partition=nowhere", "a.tif"}, dir.path());
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.err.find("sbatch: error: "), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("queldor-batch: sbatch refused the job (exit status "
                         "1); nothing was submitted and the run folder is "
                         "removed\n"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif"}));

  // A run folder that holds files already is not used.
  mkdir(dir.file("used").c_str(), 0755);
  fixture::write_bytes(dir.file("used/x"), "");
  const fixture::Output used =
      batch({"--slurm", "--run-dir", "used", "a.tif"}, dir.path());
  EXPECT_EQ(used.status, 2) << used.err;
  EXPECT_EQ(used.err, "queldor-batch: the run folder used is already there "
                      "and not empty; give a new one\n");
  EXPECT_EQ(fixture::names_in(dir.file("used")),
            (std::vector<std::string>{"x"}));
}

// Each image is made by exactly one task, for any number of tasks.
TEST_F(Slurm, TaskSharesCoverTheListExactlyOnce) {
  fixture::TempDir dir;
  const std::vector<std::string> images = write_images(dir, 9, -1, false);
  for (int tasks : {1, 2, 5, 12}) {
    SCOPED_TRACE(std::to_string(tasks) + " tasks");
    const std::string run = "run" + std::to_string(tasks);
    const fixture::Output ran =
        batch(with({"--slurm", "--tasks", std::to_string(tasks), "--run-dir",
                    run, "-l", "0", "-p", "t" + std::to_string(tasks) + "_"},
                   images),
              dir.path());
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::map<std::string, int> made;
    for (int task = 0; task < tasks; ++task)
      for (const ImageEnd &end :
           run_folder::read_task_report(dir.file(run), task).ends) {
        EXPECT_EQ(end.kind, ImageEnd::Kind::made) << end.image;
        ++made[end.image];
      }
    EXPECT_EQ(made.size(), images.size());
    for (const std::string &image : images)
      EXPECT_EQ(made[image], 1) << image;
  }
}
