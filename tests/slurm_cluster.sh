# A one-node Slurm cluster on localhost, for the Slurm test and the sweep
# benchmark. Sourced by a POSIX shell script, it defines:
#   cluster_missing             prints what is not installed; status 1 if anything is
#   cluster_start DIR [CPUS [SCHED]]
#                               starts munged, slurmctld and slurmd with their
#                               configuration, state, sockets and logs in DIR,
#                               for a node of CPUS processors (default 2), with
#                               SchedulerParameters=SCHED where given (Slurm's
#                               defaults otherwise), exports SLURM_CONF and
#                               waits until the node is idle; status 1, with
#                               the reason, if it is not
#   cluster_wait_drained JOB S  waits up to S seconds for JOB to leave the queue
#   cluster_logs                prints the daemons' logs
#   cluster_stop                cancels what is still queued and stops the
#                               daemons it started, by their process ids
# Everything the daemons write stays in DIR. Nothing here touches the
# machine's own Slurm or munge, which may be running beside it. The functions
# keep their variables local (dash, bash and busybox sh all have local).

PATH=$PATH:/usr/sbin:/sbin
cluster_pids=
cluster_dir=
cluster_own_tmp=

cluster_missing() {
  local missing tool
  missing=
  for tool in munged munge slurmctld slurmd slurmstepd sbatch squeue scontrol scancel sinfo; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
  done
  [ -z "$missing" ] && return 0
  echo "not found:$missing (Debian: slurm-wlm and munge)"
  return 1
}

cluster_say() {
  echo "slurm cluster: $*" >&2
}

# A process started here counts as gone once it is a zombie: the shell reaps
# it only when waited for.
cluster_alive() {
  local state
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

cluster_port_free() {
  local hex
  hex=$(printf '%04X' "$1")
  ! cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v port=":$hex" '
    $2 ~ port "$" { found = 1 } END { exit !found }'
}

# Two free TCP ports next to each other, below the usual range of ephemeral
# ports, starting from a place that differs from one process to the next.
cluster_pick_ports() {
  local port tries
  port=$((10000 + ($$ * 17) % 20000))
  tries=0
  while [ "$tries" -lt 200 ]; do
    if cluster_port_free "$port" && cluster_port_free $((port + 1)); then
      cluster_ctld_port=$port
      cluster_slurmd_port=$((port + 1))
      return 0
    fi
    port=$((port + 2))
    [ "$port" -lt 30000 ] || port=10000
    tries=$((tries + 1))
  done
  cluster_say "no two free TCP ports found"
  return 1
}

# Waits up to $1 seconds for the command in the remaining arguments to
# succeed, and fails at once if a daemon started here has ended.
cluster_wait_for() {
  local limit start pid
  limit=$1
  shift
  start=$(date +%s)
  while ! "$@" >/dev/null 2>&1; do
    for pid in $cluster_pids; do
      if ! cluster_alive "$pid"; then
        cluster_say "a daemon (process $pid) ended while waiting for: $*"
        return 1
      fi
    done
    if [ $(($(date +%s) - start)) -ge "$limit" ]; then
      cluster_say "gave up after $limit s waiting for: $*"
      return 1
    fi
    sleep 0.2
  done
}

cluster_munge_works() {
  munge -n -S "$cluster_dir/munge/socket" | unmunge -S "$cluster_dir/munge/socket"
}

cluster_ctld_up() {
  scontrol ping | grep -q 'is UP'
}

cluster_node_idle() {
  [ "$(sinfo -h -N -n localhost -o %T)" = idle ]
}

cluster_start() {
  local var
  umask 022
  # Slurm and munge talk over Unix sockets in these directories, whose paths
  # must stay short (about 100 bytes); a deep build directory gets a
  # directory of its own under TMPDIR instead, removed by cluster_stop.
  cluster_dir=$1
  mkdir -p "$cluster_dir"
  cluster_dir=$(cd "$cluster_dir" && pwd)
  if [ ${#cluster_dir} -gt 60 ]; then
    cluster_own_tmp=$(mktemp -d "${TMPDIR:-/tmp}/nneval-cluster.XXXXXX") || return 1
    # mktemp makes it 0700; munged refuses a socket whose directories others
    # cannot search, so it is opened like the rest.
    chmod 0755 "$cluster_own_tmp" || return 1
    cluster_dir=$cluster_own_tmp
  fi
  # A cluster of the calling environment (a CI job that itself runs under
  # Slurm) must not leak into this one through its variables.
  for var in $(env | sed -n 's/^\(\(SLURM\|SBATCH\|SALLOC\|SRUN\|SQUEUE\|SINFO\|SCONTROL\)_[A-Za-z0-9_]*\)=.*$/\1/p'); do
    unset "$var"
  done
  mkdir -p "$cluster_dir/munge" "$cluster_dir/state" "$cluster_dir/spool"
  cluster_pick_ports || return 1

  # munged refuses a key that others may read, and a socket directory that
  # others may not enter.
  dd if=/dev/urandom of="$cluster_dir/munge/key" bs=1024 count=1 2>/dev/null
  chmod 0400 "$cluster_dir/munge/key"
  chmod 0755 "$cluster_dir/munge"
  munged --foreground --socket="$cluster_dir/munge/socket" --key-file="$cluster_dir/munge/key" \
    --log-file="$cluster_dir/munge/munged.log" --pid-file="$cluster_dir/munge/munged.pid" \
    --seed-file="$cluster_dir/munge/munged.seed" >"$cluster_dir/munge/munged.out" 2>&1 &
  cluster_pids="$cluster_pids $!"
  cluster_wait_for 30 cluster_munge_works || return 1

  : >"$cluster_dir/plugstack.conf"
  cat >"$cluster_dir/slurm.conf" <<CONF
ClusterName=nneval-test
SlurmctldHost=localhost
SlurmctldPort=$cluster_ctld_port
SlurmdPort=$cluster_slurmd_port
SlurmUser=$(id -un)
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$cluster_dir/munge/socket
CredType=cred/munge
StateSaveLocation=$cluster_dir/state
SlurmdSpoolDir=$cluster_dir/spool
SlurmctldPidFile=$cluster_dir/slurmctld.pid
SlurmdPidFile=$cluster_dir/slurmd.pid
PlugStackConfig=$cluster_dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# The node as configured here, whatever the machine's processors and memory.
SlurmdParameters=config_overrides
# Finished jobs stay in the controller's records (scontrol show job) for an hour.
MinJobAge=3600
ReturnToService=2
MailProg=/bin/true
${3:+SchedulerParameters=$3}
NodeName=localhost NodeAddr=127.0.0.1 CPUs=${2:-2} RealMemory=2048 State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
  SLURM_CONF=$cluster_dir/slurm.conf
  export SLURM_CONF

  slurmctld -D -f "$SLURM_CONF" >"$cluster_dir/slurmctld.log" 2>&1 &
  cluster_pids="$cluster_pids $!"
  cluster_wait_for 60 cluster_ctld_up || return 1
  slurmd -D -f "$SLURM_CONF" -N localhost >"$cluster_dir/slurmd.log" 2>&1 &
  cluster_pids="$cluster_pids $!"
  if ! cluster_wait_for 60 cluster_node_idle; then
    scontrol show node localhost >&2
    return 1
  fi
}

cluster_wait_drained() {
  local start
  start=$(date +%s)
  while [ -n "$(squeue -h -j "$1" -o %i 2>/dev/null)" ]; do
    if [ $(($(date +%s) - start)) -ge "$2" ]; then
      cluster_say "job $1 still queued after $2 s:"
      squeue -j "$1" >&2
      return 1
    fi
    sleep 0.2
  done
}

cluster_logs() {
  local log
  [ -n "$cluster_dir" ] || return 0
  for log in munge/munged.log munge/munged.out slurmctld.log slurmd.log; do
    if [ -s "$cluster_dir/$log" ]; then
      echo "--- $cluster_dir/$log (last 60 lines)" >&2
      tail -n 60 "$cluster_dir/$log" >&2
    fi
  done
}

cluster_stop() {
  local pid start
  if [ -n "$cluster_pids" ] && [ -n "${SLURM_CONF:-}" ] && cluster_ctld_up 2>/dev/null; then
    scancel --user="$(id -un)" 2>/dev/null
    start=$(date +%s)
    while [ -n "$(squeue -h -o %i 2>/dev/null)" ] && [ $(($(date +%s) - start)) -lt 30 ]; do
      sleep 0.2
    done
  fi
  # slurmd first, so that the controller does not wait for it; munged last,
  # as both daemons use it until they end.
  for pid in $(echo $cluster_pids | awk '{ for (i = NF; i > 0; i--) print $i }'); do
    kill "$pid" 2>/dev/null
    start=$(date +%s)
    while cluster_alive "$pid" && [ $(($(date +%s) - start)) -lt 30 ]; do
      sleep 0.1
    done
    if cluster_alive "$pid"; then
      cluster_say "process $pid did not end on SIGTERM within 30 s; killing it"
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  done
  cluster_pids=
  if [ -n "$cluster_own_tmp" ]; then
    rm -rf "$cluster_own_tmp"
    cluster_own_tmp=
  fi
}
