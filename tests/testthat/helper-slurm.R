# A private single-node Slurm: munged, slurmctld and slurmd as an ordinary
# process tree under a temporary directory, on free ports, run by whoever
# runs the tests (root included), and stopped by process id.

slurm_commands <- c("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel", "sinfo")

# Skips where Slurm is missing, except on CI, where the tests must run.
skip_without_slurm <- function() {
  if (identical(tolower(Sys.getenv("CI")), "true")) return(invisible())
  if (!all(nzchar(Sys.which(slurm_commands)))) skip("slurm-wlm and munge are not installed")
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("parallelly")
}

# Starts the daemons; returns a list with `dir`, `template` (the package's
# batchtools template, whose jobs load this session's quobrel), `jobs()`
# (the ids of the jobs the controller knows) and `stop()`, which ends every
# daemon started and puts the environment back. Stops what it started when it
# fails on the way.
start_slurm <- function() {
  missing <- slurm_commands[!nzchar(Sys.which(slurm_commands))]
  if (length(missing)) stop("Slurm is needed but missing: ", paste(missing, collapse = ", "))
  dir <- tempfile("slurm")
  dir.create(dir)
  # munged refuses a socket or key in a directory others can write to.
  Sys.chmod(dir, "0755", use_umask = FALSE)
  for (d in c("state", "spool", "log")) dir.create(file.path(dir, d))
  user <- Sys.info()[["effective_user"]]
  pids <- integer()
  old_env <- Sys.getenv(c("SLURM_CONF", "USER", "PATH", "R_LIBS"), unset = NA)
  stop_all <- function() {
    for (pid in rev(pids)) stop_daemon(pid)
    pids <<- integer()
    # With the jobs' registries gone, the futures of failed jobs find nothing
    # to ask the stopped controller about when they are finalized.
    unlink(dir, recursive = TRUE)
    for (v in names(old_env)) {
      if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v]))
    }
    invisible()
  }
  started <- function(name) {
    pid_file <- file.path(dir, paste0(name, ".pid"))
    if (!wait_until(function() file.exists(pid_file) && length(readLines(pid_file, warn = FALSE)))) {
      stop(name, " did not start: ", slurm_log(dir, name))
    }
    pids <<- c(pids, as.integer(readLines(pid_file, warn = FALSE)[[1]]))
  }
  ok <- FALSE
  on.exit(if (!ok) stop_all())

  key <- file.path(dir, "munge.key")
  writeBin(as.raw(sample.int(256L, 1024L, replace = TRUE) - 1L), key)
  Sys.chmod(key, "0400", use_umask = FALSE)
  socket <- file.path(dir, "munge.sock")
  run_daemon("munged", c("-S", socket, "--key-file", key, "--pid-file", file.path(dir, "munged.pid"),
                  "--log-file", file.path(dir, "log", "munged.log"),
                  "--seed-file", file.path(dir, "munged.seed"), "--force"))
  started("munged")

  node <- sub(" UpTime=.*", "", system2("slurmd", "-C", stdout = TRUE)[[1]])
  ports <- free_ports(2)
  conf <- file.path(dir, "slurm.conf")
  writeLines(c(
    "ClusterName=quobrel-test",
    "SlurmctldHost=localhost(127.0.0.1)",
    paste0("SlurmUser=", user),
    paste0("SlurmdUser=", user),
    paste0("SlurmctldPort=", ports[[1]]),
    paste0("SlurmdPort=", ports[[2]]),
    "AuthType=auth/munge",
    "CredType=cred/munge",
    paste0("AuthInfo=socket=", socket),
    paste0("StateSaveLocation=", file.path(dir, "state")),
    paste0("SlurmdSpoolDir=", file.path(dir, "spool")),
    paste0("SlurmctldPidFile=", file.path(dir, "slurmctld.pid")),
    paste0("SlurmdPidFile=", file.path(dir, "slurmd.pid")),
    paste0("SlurmctldLogFile=", file.path(dir, "log", "slurmctld.log")),
    paste0("SlurmdLogFile=", file.path(dir, "log", "slurmd.log")),
    "ProctrackType=proctrack/linuxproc",
    "TaskPlugin=task/none",
    "JobAcctGatherType=jobacct_gather/none",
    "SelectType=select/cons_tres",
    "SelectTypeParameters=CR_CPU",
    "MpiDefault=none",
    "ReturnToService=2",
    "MinJobAge=3600",
    "SchedulerParameters=sched_interval=1",
    paste(node, "NodeAddr=127.0.0.1 State=UNKNOWN"),
    "PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
  ), conf)
  Sys.setenv(SLURM_CONF = conf)
  # batchtools finds its jobs with squeue --user=$USER.
  Sys.setenv(USER = user)
  run_daemon("slurmctld", c("-f", conf, "-i"))
  started("slurmctld")
  run_daemon("slurmd", c("-f", conf))
  started("slurmd")
  up <- wait_until(function() {
    any(grepl("UP", suppressWarnings(system2("scontrol", "ping", stdout = TRUE, stderr = TRUE)))) &&
      any(grepl("idle", suppressWarnings(system2("sinfo", c("-h", "-o", "%T"), stdout = TRUE, stderr = TRUE))))
  }, seconds = 30)
  if (!up) stop("Slurm did not come up: ", slurm_log(dir, "slurmctld"), slurm_log(dir, "slurmd"))

  # The jobs run the package's own template as written, with no resources
  # given; they find this session's R and its libraries first.
  template <- system.file("batchtools", "slurm.tmpl", package = "quobrel", mustWork = TRUE)
  Sys.setenv(PATH = paste(R.home("bin"), Sys.getenv("PATH"), sep = .Platform$path.sep),
             R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  ok <- TRUE
  list(dir = dir, template = template, stop = stop_all,
       jobs = function() {
         shown <- system2("scontrol", c("-o", "show", "job"), stdout = TRUE)
         as.integer(sub("^JobId=([0-9]+) .*", "\\1", grep("^JobId=", shown, value = TRUE)))
       })
}

run_daemon <- function(command, args) {
  status <- system2(command, args, stdout = FALSE, stderr = FALSE)
  if (status != 0) stop(command, " exited with status ", status)
}

# Ends a process by its id: TERM, then KILL if it is still there after 5 s.
stop_daemon <- function(pid) {
  alive <- function() {
    stat <- file.path("/proc", pid, "stat")
    # A zombie has ended, whoever is yet to reap it.
    isTRUE(tools::pskill(pid, 0L)) &&
      !(file.exists(stat) && grepl("^[0-9]+ \\(.*\\) Z", readLines(stat, warn = FALSE)[[1]]))
  }
  if (!alive()) return(invisible())
  tools::pskill(pid, tools::SIGTERM)
  if (!wait_until(function() !alive(), seconds = 5)) tools::pskill(pid, tools::SIGKILL)
  invisible()
}

wait_until <- function(done, seconds = 10) {
  end <- Sys.time() + seconds
  repeat {
    if (done()) return(TRUE)
    if (Sys.time() > end) return(FALSE)
    Sys.sleep(0.05)
  }
}

free_ports <- function(n) {
  ports <- integer()
  while (length(ports) < n) ports <- unique(c(ports, parallelly::freePort()))
  ports
}

slurm_log <- function(dir, name) {
  log <- file.path(dir, "log", paste0(name, ".log"))
  if (file.exists(log)) paste(utils::tail(readLines(log, warn = FALSE), 5), collapse = "\n") else ""
}
