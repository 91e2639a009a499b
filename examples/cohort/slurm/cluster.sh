#!/usr/bin/env bash
# Runs a command on a one-machine SLURM cluster of its own:
#   cluster.sh COMMAND [ARGUMENT...]
# munged, slurmctld and slurmd start in the foreground of this script's
# process tree, with their configuration, keys, state and logs in a temporary
# directory, on ports that are free right now; COMMAND runs with SLURM_CONF
# naming that cluster, so sbatch, squeue and scancel reach it and nothing
# else. Every daemon, and every job step they left, is stopped when the
# command ends, also when it or the start-up fails, and SLURM's record of
# every job it ran (name, state, exit code) is printed. The exit status is the
# command's; 77 means the daemons cannot run here (they need root).
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: cluster.sh COMMAND [ARGUMENT...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "cluster.sh: the cluster's daemons (munged, slurmctld, slurmd) run as root; run this as root" >&2
  exit 77
fi
for program in munged munge slurmctld slurmd sbatch scontrol sinfo; do
  if ! command -v "$program" >/dev/null; then
    echo "cluster.sh: $program is missing (Debian packages slurm-wlm and munge)" >&2
    exit 77
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-slurm.XXXXXX")
conf="$dir/slurm.conf"
socket="$dir/munge/munge.socket"
pids=()
command=""
# Set until the cluster is up: a failure before then is the cluster's own.
clusterFailed=1

# Everything started once the configuration is written carries
# SLURM_CONF=$conf in its environment: the SLURM daemons, the step daemons
# slurmd forks off (which leave its process tree), the command and the jobs
# (sbatch passes the submitter's environment on). The unique path finds them
# and nothing else.
clusterProcesses() {
  local entry pid
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] || continue
    if grep -qzxF "SLURM_CONF=$conf" "$entry/environ" 2>/dev/null; then
      echo "$pid"
    fi
  done
}

stopCluster() {
  local status=$? pid left alive tries
  trap - EXIT INT TERM HUP ALRM
  set +e
  # The command first, so that it submits nothing more; one that waits for
  # its jobs ends once they are cancelled, or is killed below.
  if [ -n "$command" ] && kill -0 "$command" 2>/dev/null; then
    kill -TERM "$command" 2>/dev/null
    for tries in $(seq 25); do
      kill -0 "$command" 2>/dev/null || break
      sleep 0.2
    done
  fi
  if [ -f "$dir/slurmctld.ready" ]; then
    # Then the jobs: slurmd's step daemons outlive slurmd itself.
    SLURM_CONF=$conf scancel --quiet --full --user=root 2>/dev/null
    for tries in $(seq 50); do
      [ -z "$(SLURM_CONF=$conf squeue --noheader 2>/dev/null)" ] && break
      sleep 0.2
    done
    if [ -s "$dir/jobcomp.log" ]; then
      echo "SLURM's record of the jobs:"
      tr ' ' '\n' <"$dir/jobcomp.log" | awk -F= '
        $1 == "JobId" { id = $2 } $1 == "Name" { name = $2 } $1 == "JobState" { state = $2 }
        $1 == "ExitCode" { printf "  job %s  %-24s %-13s exit %s\n", id, name, state, $2 }'
    fi
  fi
  # Then the daemons, the last started first, and whatever the cluster still
  # runs; what has not ended after 5 s is killed.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
  done
  for tries in $(seq 50); do
    left=$(clusterProcesses)
    alive=""
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && alive="$alive $pid"
    done
    [ -z "$left$alive" ] && break
    if [ "$tries" -eq 1 ] && [ -n "$left" ]; then
      kill -TERM $left 2>/dev/null
    elif [ "$tries" -eq 25 ]; then
      kill -KILL $alive $left 2>/dev/null
    fi
    sleep 0.2
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  left=$(clusterProcesses)
  if [ -n "$left" ]; then
    echo "cluster.sh: processes of the cluster still running: $left" >&2
    clusterFailed=1
  fi
  if [ "$clusterFailed" -ne 0 ]; then
    [ "$status" -eq 0 ] && status=1
    for log in "$dir"/log/*.log; do
      echo "--- last lines of $log" >&2
      tail -n 15 "$log" >&2
    done
  fi
  if [ -n "${PELMORA_SLURM_KEEP:-}" ]; then
    echo "cluster.sh: kept $dir" >&2
  else
    rm -rf "$dir"
  fi
  exit "$status"
}
trap stopCluster EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 142' ALRM

# Waits up to 30 s for the daemon just started to pass `check`.
waitFor() {
  local what=$1 tries
  shift
  for tries in $(seq 150); do
    "$@" >/dev/null 2>&1 && return 0
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then
      echo "cluster.sh: $what exited at start-up" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "cluster.sh: $what did not come up within 30 s" >&2
  return 1
}

# Two ports that are free now; the kernel picks them, so parallel clusters
# on one machine do not collide.
read -r controllerPort nodePort < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
chmod 700 "$dir/munge"
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$dir/munge/munge.key"
munged --foreground --force --socket="$socket" --key-file="$dir/munge/munge.key" \
  --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/munged.seed" \
  --log-file="$dir/log/munged.log" --num-threads=2 >>"$dir/log/munged.log" 2>&1 &
pids+=($!)
waitFor munged sh -c "munge --socket='$socket' --no-input | unmunge --socket='$socket'"

host=$(hostname -s)
# The node is this machine as slurmd sees it (CPUs, sockets, memory).
node=$(slurmd -C | head -n 1 | sed -e "s/^NodeName=[^ ]*/NodeName=$host/")
name="pelmora$(basename "$dir" | tr -dc 'a-zA-Z0-9' | tr 'A-Z' 'a-z')"
cat >"$conf" <<EOF
ClusterName=${name:0:40}
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controllerPort
SlurmdPort=$nodePort
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/jobcomp.log
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
# A cancelled job gets 5 s between SIGTERM and SIGKILL. MinJobAge here is
# what the commands read (sbatch --wait polls every 2 s under a value this
# small, rather than backing off to 32 s); the daemons get their own copy
# below.
MinJobAge=4
KillWait=5
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=cohort Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$conf
# sbatch --wait takes a job that is gone from the controller for one that
# ended well (exit 0), so the controller keeps finished jobs far longer than
# the commands' 2 s polls, however busy the machine.
daemonConf="$dir/daemons.conf"
sed -e 's/^MinJobAge=.*/MinJobAge=300/' "$conf" >"$daemonConf"

slurmctld -D -i -f "$daemonConf" >>"$dir/log/slurmctld.log" 2>&1 &
pids+=($!)
waitFor slurmctld scontrol ping
touch "$dir/slurmctld.ready"
slurmd -D -f "$daemonConf" -N "$host" >>"$dir/log/slurmd.log" 2>&1 &
pids+=($!)
waitFor slurmd sh -c "sinfo --noheader --nodes='$host' --format=%t | grep -qx idle"

# In the background, so that a signal to this script stops the cluster at once.
clusterFailed=0
"$@" &
command=$!
set +e
wait "$command"
exit $?
