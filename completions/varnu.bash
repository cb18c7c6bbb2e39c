# bash completion for varnu: modes and options, archives (*.varnu) after the read modes,
# directories after -o and -d's destination, files and directories after -c and -a.
_varnu() {
    local cur prev words cword
    _init_completion || return
    local opts="-c -a -d -l -t -i -tr -r -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -e -y -n -q -v -o -h -V
        --compress --append --decompress --list --test --inspect --tree --repair --output
        --force --no-clobber --ask --quiet --verbose --help --version --ecc --rs --level
        --time-budget --entry --threads --recovery --rebuild --same-permissions --partial --links
        --solid --solid=
        --exclude
        -datestart -dateend -year --datestart --dateend --year poly= -poly= --poly="
    case $prev in
        -o | --output)
            _filedir -d
            return
            ;;
        -e | --ecc | --rs)
            COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7" -- "$cur"))
            return
            ;;
        --level)
            COMPREPLY=($(compgen -W "0 1 2 3" -- "$cur"))
            return
            ;;
        --exclude | --time-budget | --entry | --threads | --recovery | -datestart | -dateend | -year | --datestart | --dateend | --year)
            return
            ;;
        --rebuild)
            _filedir
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    local mode="" w
    for w in "${words[@]:1:cword-1}"; do
        case $w in
            -c | --compress | -a | --append | -d | --decompress | -l | --list | -t | --test | -i | --inspect | -tr | --tree | -r | --repair) mode=$w ;;
        esac
    done
    case $mode in
        -c | --compress | -a | --append) _filedir ;;
        *) _filedir varnu ;;
    esac
} && complete -F _varnu varnu
