function hello() {
    return 'plain form';
}
