# Tarnbo update helper for Windows.
#
# The desktop shell (korvel_operator.exe) runs a copy of this script, once it
# has verified the staged package and completed the hand-off request:
#
#   powershell.exe -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden
#       -File <data>\staging\.windows_update_helper-<shell pid>.ps1 -RequestPath <data>\staging\windows_update_request.json
#
# without a console window, in a process group of its own. The script
#   1. reads the request and checks that it can install: the package exists
#      and the folder that holds the installation is writable;
#   2. writes the ready acknowledgement windows_update_ack.json beside the
#      request (status "ready" and the request's request_id), at once;
#   3. waits for the shell and the panel runtime to end;
#   4. checks the package's SHA-256 again, unpacks it (a .zip of the
#      installation folder) into a new folder beside the installation, checks
#      that it holds the shell, and swaps it in with two renames, so that a
#      failure at any point leaves the old installation as it was;
#   5. starts the shell of the installation: the new one, or the old one when
#      the update could not be installed;
#   6. waits until the new version's panel answers its health check
#      (GET /api/runtime/startup-health with status 200 and the new version)
#      within a time limit; when it does not, it stops the new shell, puts the
#      old installation back, starts it and reports the rollback.
#
# It logs to <data>\logs\windows_update_helper.log, adds a line to the
# supervisor log at the start and the end, and writes the outcome for the
# panel to <data>\staging\update_helper_result.json (request_id, success,
# message, version, rolled_back, finished_at).
#
# Exit codes before the acknowledgement (the shell shows them to the user and
# keeps running): 2 bad command line, 3 the request cannot be read or is not
# ready, 4 the package is missing, 5 the installation cannot be replaced,
# 7 the acknowledgement cannot be written. After the acknowledgement:
# 0 installed, 1 not installed.

param([string]$RequestPath)

Set-StrictMode -Version 3
$ErrorActionPreference = 'Stop'

# Seconds to wait for the shell and the panel runtime to end after the
# acknowledgement: the shell gives the runtime 20 s to stop, then forces it.
$ProcessExitLimit = 120
# Seconds the new version has to pass its health check, and where it asks.
$HealthLimit = 120
if ($env:KORVEL_UPDATE_HEALTH_LIMIT -match '^[0-9]+$') { $HealthLimit = [int]$env:KORVEL_UPDATE_HEALTH_LIMIT }
$HealthUrl = 'http://127.0.0.1:8765/api/runtime/startup-health'
if ($env:KORVEL_UPDATE_HEALTH_URL) { $HealthUrl = $env:KORVEL_UPDATE_HEALTH_URL }
$Utf8 = New-Object System.Text.UTF8Encoding($false)

if (-not $RequestPath) { exit 2 }
$RequestPath = [System.IO.Path]::GetFullPath($RequestPath)
$StagingDir = Split-Path -Parent $RequestPath
$DataDir = Split-Path -Parent $StagingDir
$LogDir = Join-Path $DataDir 'logs'
$HelperLog = Join-Path $LogDir 'windows_update_helper.log'
$AckPath = Join-Path $StagingDir 'windows_update_ack.json'
$ResultPath = Join-Path $StagingDir 'update_helper_result.json'
$script:SupervisorLog = $null
$script:RequestId = ''

function Get-Timestamp {
    $seconds = ([DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds()) / 1000.0
    return $seconds.ToString('0.000', [System.Globalization.CultureInfo]::InvariantCulture)
}

function Write-Log([string]$Message) {
    try {
        [System.IO.Directory]::CreateDirectory($LogDir) | Out-Null
        [System.IO.File]::AppendAllText($HelperLog, "[$(Get-Timestamp)] $Message`n", $Utf8)
    } catch { }
}

function Write-SupervisorLog([string]$Message) {
    if (-not $script:SupervisorLog) { return }
    try { [System.IO.File]::AppendAllText($script:SupervisorLog, "[$(Get-Timestamp)] $Message`n", $Utf8) } catch { }
}

# Leaves before the acknowledgement: the shell reports the exit code.
function Stop-Refused([int]$Code, [string]$Message) {
    Write-Log "not taking over (exit code $Code): $Message"
    exit $Code
}

# Writes a JSON document whole: temporary file, then rename over the target.
function Write-JsonFile([string]$Path, $Value) {
    $temp = "$Path.tmp"
    [System.IO.File]::WriteAllText($temp, ($Value | ConvertTo-Json -Compress), $Utf8)
    Move-Item -LiteralPath $temp -Destination $Path -Force
}

function Get-TextField($Request, [string]$Name, [bool]$Required = $true) {
    $property = $Request.PSObject.Properties[$Name]
    $value = if ($property) { $property.Value } else { $null }
    if ($value -is [string] -and ($value -or -not $Required)) { return $value }
    if ($Required) { throw "the request has no $Name" }
    return ''
}

function Get-PidField($Request, [string]$Name) {
    $property = $Request.PSObject.Properties[$Name]
    if ($property -and ($property.Value -is [int] -or $property.Value -is [long]) -and $property.Value -gt 0) {
        return [int]$property.Value
    }
    throw "the request has no $Name"
}

Write-Log "helper started with PID $PID for request $RequestPath"

# 1. The request.
try {
    $text = [System.IO.File]::ReadAllText($RequestPath, $Utf8).TrimStart([char]0xFEFF)
    $request = $text | ConvertFrom-Json
    if ($request -isnot [System.Management.Automation.PSCustomObject]) { throw 'the request is not a JSON object' }
    if ((Get-TextField $request 'handoff_status' $false) -ne 'ready') {
        throw 'the request has not been handed over (handoff_status is not "ready")'
    }
    $script:RequestId = Get-TextField $request 'request_id' $false
    $PackagePath = Get-TextField $request 'package_path'
    $PackageSha256 = (Get-TextField $request 'package_sha256' $false).ToLowerInvariant()
    $InstallDir = (Get-TextField $request 'install_dir').TrimEnd('\', '/')
    $ShellPath = Get-TextField $request 'shell_path'
    $ShellPid = Get-PidField $request 'shell_pid'
    $PanelPid = Get-PidField $request 'panel_pid'
    $script:SupervisorLog = Get-TextField $request 'log_path' $false
} catch {
    Stop-Refused 3 "the request cannot be used: $($_.Exception.Message)"
}

if (-not (Test-Path -LiteralPath $PackagePath -PathType Leaf)) { Stop-Refused 4 "the package $PackagePath does not exist" }
if (-not (Test-Path -LiteralPath $InstallDir -PathType Container)) {
    Stop-Refused 5 "the installation folder $InstallDir does not exist"
}
$InstallParent = Split-Path -Parent $InstallDir
if (-not $InstallParent) { Stop-Refused 5 "the installation folder $InstallDir is a drive's root" }
$InstallName = Split-Path -Leaf $InstallDir
$ShellName = Split-Path -Leaf $ShellPath
try {
    $probe = Join-Path $InstallParent ".tarnbo-write-test-$PID"
    [System.IO.File]::WriteAllText($probe, '', $Utf8)
    Remove-Item -LiteralPath $probe -Force
} catch {
    Stop-Refused 5 "the folder $InstallParent is not writable: $($_.Exception.Message)"
}

# 2. The acknowledgement.
try {
    Write-JsonFile $AckPath ([ordered]@{ status = 'ready'; request_id = $script:RequestId })
} catch {
    Stop-Refused 7 "cannot write the acknowledgement ${AckPath}: $($_.Exception.Message)"
}
Write-Log "acknowledged request $($script:RequestId); shell PID $ShellPid, panel PID $PanelPid"
Write-SupervisorLog "windows update helper $PID took over request $($script:RequestId)"

function Write-Result([bool]$Success, [string]$Message, [string]$Version = '', [bool]$RolledBack = $false) {
    try {
        $seconds = ([DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds()) / 1000.0
        Write-JsonFile $ResultPath ([ordered]@{
            request_id = $script:RequestId; success = $Success; message = $Message
            version = $Version; rolled_back = $RolledBack; finished_at = $seconds })
    } catch {
        Write-Log "cannot write the result file ${ResultPath}: $($_.Exception.Message)"
    }
}

function Start-Shell {
    $target = Join-Path $InstallDir $ShellName
    try {
        $started = Start-Process -FilePath $target -WorkingDirectory $InstallDir -PassThru
        Write-Log "started $target with PID $($started.Id)"
        return $started
    } catch {
        Write-Log "cannot start ${target}: $($_.Exception.Message)"
        return $null
    }
}

function Stop-Failed([string]$Message, [bool]$Restart) {
    Write-Result $false $Message
    Write-SupervisorLog "windows update helper: update not installed: $Message"
    Write-Log "update not installed: $Message"
    if ($Restart) { $null = Start-Shell }
    exit 1
}

# A process of the hand-off that still runs. A process that started after
# this helper carries a reused number and is somebody else.
$HelperStart = (Get-Process -Id $PID).StartTime
function Test-Running([int]$Id) {
    $process = Get-Process -Id $Id -ErrorAction SilentlyContinue
    if (-not $process) { return $false }
    try { return $process.StartTime -le $HelperStart } catch { return $true }
}

# 3. Wait for the shell and the panel runtime to end.
$deadline = (Get-Date).AddSeconds($ProcessExitLimit)
while ((Test-Running $ShellPid) -or (Test-Running $PanelPid)) {
    if ((Get-Date) -ge $deadline) {
        # The shell is still running: it stays in charge, nothing is touched.
        Stop-Failed "the desktop app did not exit within $ProcessExitLimit seconds" $false
    }
    Start-Sleep -Milliseconds 200
}
Write-Log 'the shell and the panel runtime have ended'

# 4. Check, unpack, swap. From here on a failure restarts the old installation.
if ($PackageSha256) {
    try { $actual = (Get-FileHash -LiteralPath $PackagePath -Algorithm SHA256).Hash.ToLowerInvariant() }
    catch { Stop-Failed "cannot read the package ${PackagePath}: $($_.Exception.Message)" $true }
    if ($actual -ne $PackageSha256) { Stop-Failed "the package changed after it was verified (SHA-256 $actual)" $true }
}

$stamp = "$(Get-Date -Format 'yyyyMMddHHmmss')-$PID"
$NewDir = Join-Path $InstallParent ".$InstallName.update-$stamp"
$OldDir = Join-Path $InstallParent ".$InstallName.previous-$stamp"
try {
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    # Refuses entries that would land outside the target folder.
    [System.IO.Compression.ZipFile]::ExtractToDirectory($PackagePath, $NewDir)
} catch {
    Remove-Item -LiteralPath $NewDir -Recurse -Force -ErrorAction SilentlyContinue
    Stop-Failed "cannot unpack the package ${PackagePath}: $($_.Exception.Message)" $true
}
if (-not (Test-Path -LiteralPath (Join-Path $NewDir $ShellName) -PathType Leaf)) {
    Remove-Item -LiteralPath $NewDir -Recurse -Force -ErrorAction SilentlyContinue
    Stop-Failed "the package does not hold the program $ShellName" $true
}
$Version = ''
try {
    $info = [System.IO.File]::ReadAllText((Join-Path $NewDir 'build_info.json'), $Utf8) | ConvertFrom-Json
    if ($info.version) { $Version = "$($info.version)".Trim() }
} catch { }
Write-Log "unpacked version $Version into $NewDir"

# Folders whose files were just released by the ended processes can stay
# locked for a moment (virus scanners, the search indexer): retry the renames.
function Move-Folder([string]$From, [string]$To) {
    for ($attempt = 1; ; $attempt++) {
        try { [System.IO.Directory]::Move($From, $To); return $true }
        catch {
            if ($attempt -ge 20) { Write-Log "cannot move $From to ${To}: $($_.Exception.Message)"; return $false }
            Start-Sleep -Milliseconds 500
        }
    }
}

if (-not (Move-Folder $InstallDir $OldDir)) {
    Remove-Item -LiteralPath $NewDir -Recurse -Force -ErrorAction SilentlyContinue
    Stop-Failed "cannot move the installation $InstallDir aside" $true
}
if (-not (Move-Folder $NewDir $InstallDir)) {
    if (-not (Move-Folder $OldDir $InstallDir)) {
        Write-Result $false "cannot put the new installation in place, and the old one stays at $OldDir"
        Write-Log "cannot put the old installation back from $OldDir; nothing started"
        exit 1
    }
    Remove-Item -LiteralPath $NewDir -Recurse -Force -ErrorAction SilentlyContinue
    Stop-Failed 'cannot put the new installation in place' $true
}
# 5. The new shell, and 6. its health check.
$NewShell = Start-Shell

# Whether the panel at $HealthUrl answers 200 for the new version.
function Test-Healthy {
    try {
        $request = [System.Net.HttpWebRequest]::Create($HealthUrl)
        $request.Timeout = 2000
        $request.Proxy = $null
        $response = $request.GetResponse()
        try {
            if ([int]$response.StatusCode -ne 200) { return $false }
            $reader = New-Object System.IO.StreamReader($response.GetResponseStream(), $Utf8)
            $body = $reader.ReadToEnd() | ConvertFrom-Json
            return (-not $Version) -or ("$($body.version)" -eq $Version)
        } finally { $response.Close() }
    } catch { return $false }
}

$passed = $false
if ($NewShell) {
    $healthDeadline = (Get-Date).AddSeconds($HealthLimit)
    while ($true) {
        if (Test-Healthy) { $passed = $true; break }
        if ((Get-Date) -ge $healthDeadline) { break }
        Start-Sleep -Milliseconds 500
    }
}

if ($passed) {
    try { Remove-Item -LiteralPath $OldDir -Recurse -Force } catch { Write-Log "cannot remove the old installation ${OldDir}: $($_.Exception.Message)" }
    $message = "installed version $Version into $InstallDir"
    Write-Result $true $message $Version
    Write-SupervisorLog "windows update helper: $message"
    Write-Log "$message; the new version passed its health check"
    exit 0
}

# The new version never became healthy: stop it and put the old one back.
Write-Log "version $Version did not pass its health check within $HealthLimit s; rolling back"
if ($NewShell) {
    $panelId = $null
    try {
        $beat = [System.IO.File]::ReadAllText((Join-Path $DataDir 'supervisor\supervisor_heartbeat.json'), $Utf8) | ConvertFrom-Json
        if ($beat.pid -eq $NewShell.Id -and $beat.child_pid) { $panelId = [int]$beat.child_pid }
    } catch { }
    foreach ($id in @($NewShell.Id, $panelId)) {
        if (-not $id) { continue }
        try { Stop-Process -Id $id -Force -ErrorAction SilentlyContinue } catch { }
        try { Wait-Process -Id $id -Timeout 40 -ErrorAction SilentlyContinue } catch { }
    }
}
$FailedDir = Join-Path $InstallParent ".$InstallName.failed-$stamp"
if ((Move-Folder $InstallDir $FailedDir) -and (Move-Folder $OldDir $InstallDir)) {
    try { Remove-Item -LiteralPath $FailedDir -Recurse -Force } catch { Write-Log "cannot remove the failed installation ${FailedDir}: $($_.Exception.Message)" }
    $message = "version $Version did not become healthy within $HealthLimit seconds; the previous installation was restored"
    Write-Result $false $message $Version $true
    Write-SupervisorLog "windows update helper: $message"
    Write-Log $message
    $null = Start-Shell
    exit 1
}
Write-Result $false "version $Version did not become healthy, and the previous installation could not be put back from $OldDir" $Version
Write-Log "cannot put the old installation back from $OldDir"
exit 1
