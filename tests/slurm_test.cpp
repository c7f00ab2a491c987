// queldor-batch --slurm against a real Slurm: each test starts a private
// single-node one of its own (scripts/local-slurm: its own munged, slurmctld
// and slurmd, state, ports and slurm.conf) and stops it after, by the
// process ids it started, however the test went.
#include "app/slurm/run_folder.h"
#include "pyramid/driver/batch.h"
#include "pyramid/driver/folder_lock.h"
#include "pyramid/runner.h"

#include "stand_ins.h"
#include "tiff_fixtures.h"

#include <chrono>
#include <csignal>
#include <filesystem>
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

using fixture::lines_of;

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
    // Regression: the line for eval held the folder unquoted, and eval ran
    // what its name held.
    fixture::TempDir here;
    const fixture::Output evaluated = fixture::output_of(
        {"sh", "-c", "eval \"$1\" && printf %s \"$SLURM_CONF\"", "sh",
         started.out},
        here.path());
    ASSERT_EQ(evaluated.out, slurm_.path() + "/slurm.conf") << started.out;
    ASSERT_EQ(here.names(), std::vector<std::string>{}) << started.out;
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
  // A name that a shell would read as a command, unless quoted.
  fixture::TempDir slurm_{"slurm'$(id>ran)"};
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
                       "queldor-batch: 1 of 12 images was not made\n");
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

// Regression: with --slurm over a folder holding an earlier run's
// pyramids, they were counted ("16 tasks for 64 images" for 33), dealt to
// a task, and after a cancel reported as images not finished. They are left
// out before the deal, and the report is a run's on one machine.
TEST_F(Slurm, EarlierPyramidsAreNeitherDealtNorCounted) {
  const struct {
    const char *what;
    std::vector<std::string> arguments;
    std::size_t images;
  } rows[] = {
      {"the folder again", {"src"}, 3},
      {"-r -o", {"-r", "-o", "out", "src"}, 4},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir, alone;
    for (const fixture::TempDir *d : {&dir, &alone}) {
      for (const char *image : {"src/a.tif", "src/b.tif", "src/sub/c.tif"}) {
        std::filesystem::create_directories(
            std::filesystem::path(d->file(image)).parent_path());
        fixture::write_tiff(d->file(image), {{120, 90, pattern}});
      }
      fixture::write_bytes(d->file("src/bad.tif"), "not a TIFF");
      ASSERT_EQ(batch({"-r", "-l", "1", "src"}, d->path()).status, 1);
    }
    const std::vector<std::string> options = {"-l", "1", "-j", "1"};
    const fixture::Output ran =
        batch(with(with({"--slurm", "--tasks", "2", "--run-dir", "run"},
                        options),
                   row.arguments),
              dir.path());
    const fixture::Output local =
        batch(with(options, row.arguments), alone.path());
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, local.out);
    EXPECT_EQ(report_part(ran.err), local.err);
    EXPECT_EQ(local.err.rfind("queldor-batch: " +
                                  std::to_string(row.images - 1) +
                                  " earlier pyramids left out, such as "
                                  "src/conv_a.tif\n",
                              0),
              0u)
        << local.err;
    EXPECT_NE(ran.err.find("2 tasks for " + std::to_string(row.images) +
                           " images;"),
              std::string::npos)
        << ran.err;
    run_folder::Run run;
    ASSERT_EQ(run_folder::read_run(dir.file("run"), run), std::nullopt);
    EXPECT_EQ(run.images.size(), row.images);
  }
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

namespace {

// Submits the run with its job held, so that the test runs the tasks
// itself, in its own order; the job id.
std::string submit_held(const fixture::TempDir &dir,
                        const std::vector<std::string> &arguments) {
  const fixture::Output submitted = fixture::run_queldor_batch(
      with({"--slurm", "--no-wait", "--sbatch-option=--hold"}, arguments),
      dir.path());
  EXPECT_EQ(submitted.status, 0) << submitted.err;
  return lines_of(submitted.out).empty() ? "" : lines_of(submitted.out)[0];
}

// Task `task` of `tasks` of the run folder, as the job script runs it.
fixture::Output run_task(const fixture::TempDir &dir, const std::string &run,
                         int task, int tasks) {
  return fixture::run_queldor_batch(
      {"--run-dir", run, "--task",
       std::to_string(task) + "/" + std::to_string(tasks)},
      dir.path());
}

mode_t mode_of(const std::string &path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// The user nobody's id, for files owned by another user: only root can
// give them away.
constexpr uid_t nobody = 65534;

} // namespace

// Regression: each task dealt the images by their sizes as it started, so
// a file rewritten between two tasks had images made twice or by no task
// (all exiting 0), and --report after a source was removed reported made
// images as not made.
TEST_F(Slurm, EachImageKeepsTheTaskItWasDealtWhenTheRunWasWritten) {
  fixture::TempDir dir;
  const std::vector<std::string> images = write_images(dir, 9, -1, false);
  const std::string job =
      submit_held(dir, with({"--tasks", "3", "--run-dir", "run", "-l", "0"},
                            images));
  std::map<std::string, int> made;
  for (int task = 0; task < 3; ++task) {
    // Before each task every image is rewritten, their sizes moved round
    // by one image each time.
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::size_t rank = (i + std::size_t(task)) % images.size();
      fixture::write_tiff(dir.file(images[i]),
                          {{std::uint32_t(100 + 30 * rank), 150, pattern}});
    }
    const fixture::Output ran = run_task(dir, "run", task, 3);
    EXPECT_EQ(ran.status, 0) << ran.err;
    for (const std::string &line : lines_of(ran.out))
      ++made[line];
  }
  std::string all;
  for (const std::string &image : images) {
    EXPECT_EQ(made[pyramid_of(image)], 1) << image;
    all += pyramid_of(image) + "\n";
  }
  EXPECT_EQ(made.size(), images.size());
  // A task of another count has no share of this run.
  const fixture::Output other = run_task(dir, "run", 0, 4);
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.err, "queldor-batch: " + dir.file("run") +
                           ": its images are dealt to 3 tasks, not 4\n");

  ASSERT_TRUE(run_command({"scancel", job}).succeeded());
  ASSERT_EQ(unlink(dir.file(images[4]).c_str()), 0);
  fixture::write_tiff(dir.file(images[0]), {{20, 20, pattern}});
  const fixture::Output report = batch({"--report", "run"}, dir.path());
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out, all);
  EXPECT_EQ(report.err, "");
}

// Regression: --run-dir took a folder that another user owns or that others
// may write, who could then rewrite the list and settings before the tasks
// read them and have the user's own files replaced.
TEST_F(Slurm, ARunFolderIsTheUsersOwnAndNoOneElseMayWriteIt) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{40, 30, pattern}});
  mkdir(dir.file("mine").c_str(), 0700);
  const struct {
    std::string name;
    mode_t mode;
    bool theirs;
    std::string says;
  } refused[] = {
      {"open", 0777, false, "may be written by others than its owner (mode 0777)"},
      {"group", 0770, false, "may be written by others than its owner (mode 0770)"},
      {"others", 0702, false, "may be written by others than its owner (mode 0702)"},
      {"sticky", 01777, false, "may be written by others than its owner (mode 1777)"},
      {"theirs", 0700, true, "belongs to another user (uid 65534)"},
      {"link", 0, false, "is a symbolic link, not a folder"},
  };
  for (const auto &row : refused) {
    SCOPED_TRACE(row.name);
    const std::string folder = dir.file(row.name);
    if (row.mode == 0) {
      ASSERT_EQ(symlink("mine", folder.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(chmod(folder.c_str(), row.mode), 0);
    }
    if (row.theirs && (geteuid() != 0 || chown(folder.c_str(), nobody, nobody) != 0))
      continue; // only root can give a folder away
    const fixture::Output ran =
        batch({"--slurm", "--run-dir", row.name, "a.tif"}, dir.path());
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_EQ(ran.err, "queldor-batch: the run folder " + row.name +
                           " cannot be used: " + folder + " " + row.says +
                           "; give a folder of your own that no one else may "
                           "write\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(fixture::names_in(folder), std::vector<std::string>{});
  }
  // The default folder of runs is held to the same.
  ASSERT_EQ(mkdir(dir.file(".queldor-runs").c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.file(".queldor-runs").c_str(), 0775), 0);
  const fixture::Output by_default = batch({"--slurm", "a.tif"}, dir.path());
  EXPECT_EQ(by_default.status, 2) << by_default.err;
  EXPECT_EQ(by_default.err,
            "queldor-batch: cannot make a run folder in " +
                dir.file(".queldor-runs") + ": " + dir.file(".queldor-runs") +
                " may be written by others than its owner (mode 0775); let "
                "no one else write it, or give --run-dir\n");
  EXPECT_EQ(fixture::names_in(dir.file(".queldor-runs")),
            std::vector<std::string>{});
  const CapturedRun queue =
      run_captured({"squeue", "--noheader", "--states=all", "--format=%A"});
  EXPECT_EQ(queue.out, "") << "nothing was submitted";

  // A folder of the user's own is made private, and so is each file in it.
  ASSERT_EQ(chmod(dir.file("mine").c_str(), 0755), 0);
  const fixture::Output ran =
      batch({"--slurm", "--run-dir", "mine", "a.tif"}, dir.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(mode_of(dir.file("mine")), 0700u);
  // The tasks' output files are Slurm's, made as the user's umask says.
  for (const std::string &name : fixture::names_in(dir.file("mine"))) {
    if (name.find(".out") == std::string::npos) {
      EXPECT_EQ(mode_of(dir.file("mine/" + name)), 0600u) << name;
    }
  }
  const fixture::Output made_anew =
      batch({"--slurm", "--run-dir", "new/run", "a.tif"}, dir.path());
  EXPECT_EQ(made_anew.status, 0) << made_anew.err;
  EXPECT_EQ(mode_of(dir.file("new/run")), 0700u);
}

// Regression: a task read a run folder whatever its owner and mode, so the
// list and settings it made pyramids by could be another user's.
TEST_F(Slurm, ATaskAndTheReportReadOnlyARunFolderNoOneElseMayWrite) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{40, 30, pattern}});
  ASSERT_EQ(batch({"--slurm", "--run-dir", "run", "a.tif"}, dir.path()).status,
            0);
  const std::string run = dir.file("run");
  const struct {
    std::string file; // in the run folder; empty: the folder itself
    mode_t mode;
    bool theirs;
    std::string says;
  } rows[] = {
      {"", 0770, false, run + " cannot be used as a run folder: " + run +
                            " may be written by others than its owner (mode "
                            "0770)"},
      {"", 0700, true, run + " cannot be used as a run folder: " + run +
                           " belongs to another user (uid 65534)"},
      {"settings", 0620, false,
       run + "/settings may be written by others than its owner (mode 0620)"},
      {"images", 0606, false,
       run + "/images may be written by others than its owner (mode 0606)"},
      {"images", 0600, true, run + "/images belongs to another user (uid 65534)"},
  };
  const std::string pyramid_before = fixture::read_bytes(dir.file("conv_a.tif"));
  ASSERT_EQ(unlink(dir.file("conv_a.tif").c_str()), 0);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.file + " " + std::to_string(row.mode));
    const std::string path = row.file.empty() ? run : run + "/" + row.file;
    const mode_t was = mode_of(path);
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    if (row.theirs && (geteuid() != 0 || chown(path.c_str(), nobody, nobody) != 0)) {
      chmod(path.c_str(), was);
      continue; // only root can give a file away
    }
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--run-dir", "run", "--task", "0/1"},
          std::vector<std::string>{"--report", "run"}}) {
      const fixture::Output ran = batch(arguments, dir.path());
      EXPECT_EQ(ran.status, 2) << trace_line(arguments);
      EXPECT_EQ(ran.err, "queldor-batch: " + row.says + "\n")
          << trace_line(arguments);
      EXPECT_EQ(ran.out, "");
    }
    EXPECT_FALSE(fixture::exists(dir.file("conv_a.tif")));
    if (row.theirs) {
      ASSERT_EQ(chown(path.c_str(), geteuid(), getegid()), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), was), 0);
  }
  const fixture::Output again = batch({"--run-dir", "run", "--task", "0/1"},
                                      dir.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(fixture::read_bytes(dir.file("conv_a.tif")), pyramid_before);
}

// Regression: a % or \ in the run folder's path, or in the working
// folder's, went into sbatch's --output pattern: the tasks' output went
// elsewhere (over a user's file) or every task failed.
TEST_F(Slurm, PercentAndBackslashInTheFoldersPathsAreNoPattern) {
  const struct {
    std::string working, run;
  } rows[] = {
      {"w", "r%j"},    {"w", "r%a%%x"}, {"w", "r\\x"},
      {"w", "r\\%a"},  {"w%A\\%a", "run"}, {"w", "%3a"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.working + " " + row.run);
    fixture::TempDir dir(row.working);
    const std::vector<std::string> images = write_images(dir, 2, -1, false);
    const fixture::Output ran =
        batch(with({"--slurm", "--tasks", "2", "--run-dir", row.run, "-l", "0"},
                   images),
              dir.path());
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<std::string> names = {row.run, "conv_i00.tif", "conv_i01.tif",
                                      "i00.tif", "i01.tif"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(dir.names(), names);
    // A backslash turns sbatch's replacements off: the tasks share a file.
    const std::vector<std::string> outputs =
        dir.file(row.run).find('\\') == std::string::npos
            ? std::vector<std::string>{"task-0.out", "task-1.out"}
            : std::vector<std::string>{"tasks.out"};
    const std::vector<std::string> files = fixture::names_in(dir.file(row.run));
    for (const std::string &output : outputs)
      EXPECT_NE(std::find(files.begin(), files.end(), output), files.end())
          << output;
  }
}

// Regression: a task report with a damaged count of notes made --report
// abort (std::length_error); every file of a run folder read back that is
// damaged (or is no plain file) now gives a message naming it.
TEST_F(Slurm, ADamagedRunFileIsAMessageNamingIt) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {{40, 30, pattern}});
  ASSERT_EQ(batch({"--slurm", "--run-dir", "run", "a.tif"}, dir.path()).status,
            0);
  using namespace std::string_literals;
  const std::string record = "made\0a.tif\0conv_a.tif\0"s;
  const struct {
    std::string file, bytes; // bytes "FIFO": a FIFO in the file's place
    std::string says;
    bool task_too; // a task reads it too
  } rows[] = {
      {"task-0.report", record + "-1\0end\0"s,
       "a record's count of notes is not a count", false},
      {"task-0.report", record + "99999999999999999999\0end\0"s,
       "a record's count of notes is not a count", false},
      {"task-0.report", record + "3\0end\0"s,
       "a record runs past the end of the task", false},
      {"task-0.report", record + "1\0end\0"s,
       "a record runs past the end of the task", false},
      {"task-0.report", "made it\0a.tif\0conv_a.tif\0" "0\0end\0"s,
       "a record does not say how an image ended", false},
      {"task-0.report", "end\0"s + record + "0\0"s,
       "records follow the end of the task", false},
      {"task-0.report", "FIFO", "", false},
      {"tasks", "many\n", "it holds no count of tasks", true},
      {"tasks", "0\n", "it holds no count of tasks", true},
      {"tasks", "2\n", "it counts more tasks than the run has images", true},
      {"images", "a.tif\0\0" "1\0"s, "the task of a.tif is not one of the 1 of the run", true},
      {"images", "a.tif\0\0"s, "an image's entry is not whole", true},
      {"images", "a.tif\0\0" "0"s, "it ends in the middle of an entry", true},
      {"working-folder", "here", "it holds no absolute path", true},
      {"job", "12; rm -rf ~\n", "it holds no job id", true},
      {"settings", "FIFO", "", true},
      {"settings", std::string(2 * 1024 * 1024, '-'),
       "it is larger than such a file can be (2097152 bytes)", true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.file + ": " + row.says);
    fixture::TempDir copy;
    const std::string run = copy.file("run");
    std::filesystem::copy(dir.file("run"), run);
    ASSERT_EQ(chmod(run.c_str(), 0700), 0);
    const std::string path = run + "/" + row.file;
    unlink(path.c_str());
    if (row.bytes == "FIFO") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      fixture::write_bytes(path, row.bytes);
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
    const std::string says = row.bytes == "FIFO"
                                 ? path + " is not a plain file"
                                 : path + " is damaged: " + row.says;
    const fixture::Output report = batch({"--report", run}, dir.path());
    if (row.task_too) {
      EXPECT_EQ(report.status, 2);
      EXPECT_EQ(report.err, "queldor-batch: " + says + "\n");
      const fixture::Output task =
          batch({"--run-dir", run, "--task", "0/1"}, dir.path());
      EXPECT_EQ(task.status, 2);
      EXPECT_EQ(task.err, "queldor-batch: " + says + "\n");
    } else {
      EXPECT_EQ(report.status, 1);
      EXPECT_EQ(report.err, "queldor-batch: a.tif: not known: " + says +
                                "\nqueldor-batch: 1 of 1 image was not "
                                "made\n");
    }
  }
}
